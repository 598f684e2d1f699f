#include "hotthreads/SignalSession.h"

#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "hostsvc/ErrnoText.h"

namespace hotthreads {

namespace {

static_assert(std::atomic<CSignalSession*>::is_always_lock_free, "the handler takes no lock");
static_assert(std::atomic<uint32_t>::is_always_lock_free, "the handler takes no lock");
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the handler takes no lock");

// The running session, for the handler; null between sessions.
std::atomic<CSignalSession*> g_pSession{nullptr};
// Handlers between their first and last touch of the session.
std::atomic<int> g_nInHandler{0};

void OnSample(int, siginfo_t* pInfo, void* pContext) {
  const int nErrno = errno;
  g_nInHandler.fetch_add(1);
  CSignalSession* pSession = g_pSession.load();
  // Only the sampler's timers: a signal that something else sends is let be.
  if (pSession != nullptr && pInfo->si_code == SI_TIMER) {
    pSession->Record(pInfo->si_value.sival_int, pInfo->si_overrun,
                     *static_cast<const ucontext_t*>(pContext));
  }
  g_nInHandler.fetch_sub(1);
  errno = nErrno;
}

bool IsOurs(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == OnSample;
}

bool HasHandler(const struct sigaction& action) {
  if ((action.sa_flags & SA_SIGINFO) != 0) return action.sa_sigaction != nullptr;
  return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}

// Copies up to kStackCopyWords words of the stack from nSp, within pStack.
__attribute__((no_sanitize("address", "thread"))) uint16_t CopyTop(const CRange& stack,
                                                                   uintptr_t nSp, uintptr_t* pOut) {
  const uintptr_t nRoom = (stack.nEnd - nSp) / sizeof(uintptr_t);
  const uint32_t nWords = nRoom < kStackCopyWords ? static_cast<uint32_t>(nRoom) : kStackCopyWords;
  // NOLINTNEXTLINE(performance-no-int-to-ptr): a stack address read from the registers
  const uintptr_t* pTop = reinterpret_cast<const uintptr_t*>(nSp);
  // Volatile reads, word by word: a memcpy call here would be instrumented.
  const volatile uintptr_t* pFrom = pTop;
  for (uint32_t i = 0; i < nWords; ++i) pOut[i] = pFrom[i];
  return static_cast<uint16_t>(nWords);
}

// Follows the frame pointers from the interrupted registers into pOut:
// nDepth entries at most, each frame inside pStack, the stack mapping that
// holds the stack pointer, and above the frame before it. Reads only the
// interrupted thread's own stack, so it is not instrumented.
__attribute__((no_sanitize("address", "thread"))) uint32_t WalkFrames(const ucontext_t& context,
                                                                      const CRange* pStack,
                                                                      uintptr_t* pOut,
                                                                      uint32_t nDepth,
                                                                      uint8_t& nFlags) {
  const greg_t* pRegs = context.uc_mcontext.gregs;
  const uintptr_t nSp = static_cast<uintptr_t>(pRegs[REG_RSP]);
  uintptr_t nFp = static_cast<uintptr_t>(pRegs[REG_RBP]);
  pOut[0] = static_cast<uintptr_t>(pRegs[REG_RIP]);
  uint32_t nCount = 1;
  if (pStack == nullptr) {
    nFlags |= kStackBroken;
    return nCount;
  }
  uintptr_t nLow = nSp;
  while (nFp != 0) {
    if (nFp < nLow || nFp > pStack->nEnd - 2 * sizeof(uintptr_t) || nFp % sizeof(uintptr_t) != 0) {
      nFlags |= kStackBroken;
      break;
    }
    // NOLINTNEXTLINE(performance-no-int-to-ptr): a frame address read from the stack
    const uintptr_t* pFrame = reinterpret_cast<const uintptr_t*>(nFp);
    const uintptr_t nReturn = pFrame[1];
    if (nReturn == 0) break;
    if (nCount == nDepth) {
      nFlags |= kStackTruncated;
      break;
    }
    pOut[nCount++] = nReturn;
    nLow = nFp + 2 * sizeof(uintptr_t);
    nFp = pFrame[0];
  }
  return nCount;
}

}  // namespace

uint32_t CThreadBuffer::Taken() const {
  const uint32_t nNextValue = nNext.load();
  return nNextValue < nCapacity ? nNextValue : nCapacity;
}

std::string SignalName(int nSignal) {
  if (nSignal >= SIGRTMIN && nSignal <= SIGRTMAX) {
    return nSignal == SIGRTMIN ? "SIGRTMIN" : "SIGRTMIN+" + std::to_string(nSignal - SIGRTMIN);
  }
  const char* pszAbbrev = sigabbrev_np(nSignal);
  return pszAbbrev != nullptr ? std::string("SIG") + pszAbbrev : std::to_string(nSignal);
}

bool CheckSignalFree(int nSignal, std::string& strError) {
  const bool bUsable = nSignal == SIGPROF || nSignal == SIGVTALRM || nSignal == SIGALRM ||
                       nSignal == SIGUSR1 || nSignal == SIGUSR2 ||
                       (nSignal >= SIGRTMIN && nSignal <= SIGRTMAX);
  if (!bUsable) {
    strError = "signal " + std::to_string(nSignal) +
               " cannot serve the sampler: choose SIGPROF, SIGVTALRM, SIGALRM, SIGUSR1, "
               "SIGUSR2 or a real-time signal";
    return false;
  }
  struct sigaction current {};
  if (sigaction(nSignal, nullptr, &current) != 0) {
    strError = "signal " + SignalName(nSignal) + ": " + hostsvc::ErrnoText(errno);
    return false;
  }
  if (HasHandler(current)) {
    strError = "signal " + SignalName(nSignal) +
               " already has a handler in this process: choose another signal for the sampler";
    return false;
  }
  return true;
}

clockid_t ThreadCpuClock(pid_t nTid) {
  // The kernel's encoding of a thread's CPU clock (CPUCLOCK_PERTHREAD,
  // CPUCLOCK_SCHED), as glibc's pthread_getcpuclockid makes it.
  const uint32_t nBits = (~static_cast<uint32_t>(nTid) << 3) | 6u;
  clockid_t nClock;
  memcpy(&nClock, &nBits, sizeof(nClock));
  return nClock;
}

CSignalSession::~CSignalSession() { End(); }

bool CSignalSession::Begin(int nSignal, const std::vector<pid_t>& lTids, uint64_t nPeriodNs,
                           uint32_t nCapacity, uint32_t nDepth, std::vector<CRange> lRanges,
                           std::vector<int>& lTimerErrno, std::string& strError) {
  m_lRanges = std::move(lRanges);
  m_lBuffers.clear();
  for (const pid_t nTid : lTids) {
    auto pBuffer = std::make_unique<CThreadBuffer>();
    pBuffer->nTid = nTid;
    pBuffer->nClock = ThreadCpuClock(nTid);
    pBuffer->nCapacity = nCapacity;
    pBuffer->nDepth = nDepth;
    pBuffer->lPcs.assign(static_cast<size_t>(nCapacity) * nDepth, 0);
    pBuffer->lLength.assign(nCapacity, 0);
    pBuffer->lFlags.assign(nCapacity, 0);
    pBuffer->lWeight.assign(nCapacity, 0);
    pBuffer->lSp.assign(nCapacity, 0);
    pBuffer->lFp.assign(nCapacity, 0);
    pBuffer->lStack.assign(static_cast<size_t>(nCapacity) * kStackCopyWords, 0);
    pBuffer->lCopied.assign(nCapacity, 0);
    m_lBuffers.push_back(std::move(pBuffer));
  }

  if (!CheckSignalFree(nSignal, strError)) return false;
  struct sigaction action {};
  action.sa_sigaction = OnSample;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (sigaction(nSignal, &action, &m_previous) != 0) {
    strError = "signal " + SignalName(nSignal) + ": " + hostsvc::ErrnoText(errno);
    return false;
  }
  if (HasHandler(m_previous) && !IsOurs(m_previous)) {
    // Installed by the host between the check and now: give it back.
    sigaction(nSignal, &m_previous, nullptr);
    strError = "signal " + SignalName(nSignal) +
               " already has a handler in this process: choose another signal for the sampler";
    return false;
  }
  m_nSignal = nSignal;
  m_bActive = true;
  g_pSession.store(this);

  struct itimerspec period {};
  period.it_interval.tv_sec = static_cast<time_t>(nPeriodNs / 1000000000u);
  period.it_interval.tv_nsec = static_cast<long>(nPeriodNs % 1000000000u);
  period.it_value = period.it_interval;
  lTimerErrno.assign(m_lBuffers.size(), 0);
  for (size_t i = 0; i < m_lBuffers.size(); ++i) {
    CThreadBuffer& buffer = *m_lBuffers[i];
    struct sigevent event {};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = nSignal;
    event.sigev_value.sival_int = static_cast<int>(i);
    event._sigev_un._tid = buffer.nTid;  // sigev_notify_thread_id, which glibc 2.36 does not name
    if (timer_create(buffer.nClock, &event, &buffer.timer) != 0) {
      lTimerErrno[i] = errno;
      continue;
    }
    buffer.bTimer = true;
    if (timer_settime(buffer.timer, 0, &period, nullptr) != 0) lTimerErrno[i] = errno;
  }
  return true;
}

void CSignalSession::End() {
  if (!m_bActive) return;
  for (const auto& pBuffer : m_lBuffers) {
    if (pBuffer->bTimer) timer_delete(pBuffer->timer);
    pBuffer->bTimer = false;
  }
  // A handler that read the pointer before this store is counted in; one
  // that reads it after finds null and leaves the buffers alone.
  g_pSession.store(nullptr);
  while (g_nInHandler.load() != 0) {
    const struct timespec pause = {0, 100000};
    nanosleep(&pause, nullptr);
  }
  // A deleted timer's signal may still be pending on its thread: ignoring
  // the signal discards it, before the previous action (often the default,
  // which ends the process) comes back.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(m_nSignal, &ignore, nullptr);
  sigaction(m_nSignal, &m_previous, nullptr);
  m_bActive = false;
}

void CSignalSession::Record(int nSlot, int nOverrun, const ucontext_t& context) {
  if (nSlot < 0 || static_cast<size_t>(nSlot) >= m_lBuffers.size()) return;
  CThreadBuffer& buffer = *m_lBuffers[static_cast<size_t>(nSlot)];
  if (static_cast<pid_t>(syscall(SYS_gettid)) != buffer.nTid) return;
  const uint32_t nWeight = 1u + static_cast<uint32_t>(nOverrun > 0 ? nOverrun : 0);
  const uint32_t n = buffer.nNext.fetch_add(1);
  if (n >= buffer.nCapacity) {
    buffer.nLostWeight.fetch_add(nWeight);
    return;
  }
  uint8_t nFlags = 0;
  const uintptr_t nSp = static_cast<uintptr_t>(context.uc_mcontext.gregs[REG_RSP]);
  const CRange* pStack = FindRange(m_lRanges.data(), m_lRanges.size(), nSp);
  uintptr_t* pOut = &buffer.lPcs[static_cast<size_t>(n) * buffer.nDepth];
  buffer.lLength[n] =
      static_cast<uint16_t>(WalkFrames(context, pStack, pOut, buffer.nDepth, nFlags));
  buffer.lSp[n] = nSp;
  buffer.lFp[n] = static_cast<uintptr_t>(context.uc_mcontext.gregs[REG_RBP]);
  if (pStack != nullptr) {
    buffer.lCopied[n] =
        CopyTop(*pStack, nSp, &buffer.lStack[static_cast<size_t>(n) * kStackCopyWords]);
  }
  buffer.lFlags[n] = nFlags;
  buffer.lWeight[n] = nWeight;
}

}  // namespace hotthreads
