// The throttle: the sleep ratio and the throttled thread's id, with their
// face in the host's utility library (qel::CThreadUtil::SetSleepRatio and
// GetSleepThreadPid, defined at the end), and the throttled worker.
#include "hostsvc/Throttle.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "host/QelUtil.h"
#include "hostsvc/CallCount.h"
#include "hostsvc/Log.h"

namespace hostsvc {

namespace {

std::atomic<unsigned int> g_nSleepRatio{1};
std::atomic<long> g_nThrottledTid{0};
// Taken by SetSleepRatio under the module's lock: the module's lock comes
// first, this one second, the listener's own lock third.
CMutex g_listenerMutex;
std::function<void(unsigned int)> g_listener SYSWATCH_GUARDED_BY(g_listenerMutex);
// True while this thread runs the listener, which holds g_listenerMutex.
thread_local bool t_bInListener = false;
// What a call from inside the listener refused, logged once the listener has
// returned: the logger's lock is never taken under the listener lock.
thread_local const char* t_pszRefused = nullptr;

// The check of the throttled thread's id, and the last id warned of: each
// wrong one is told once.
CMutex g_checkMutex;
std::function<bool(long)> g_throttledThreadCheck SYSWATCH_GUARDED_BY(g_checkMutex);
std::atomic<long> g_nWarnedTid{std::numeric_limits<long>::min()};

// Warns, once for each id, when the module asks for a throttled thread that
// the host has not named rightly. Called under the module's lock.
void CheckThrottledThread(long nTid) {
  bool bRight = false;
  {
    CMutexLock lock(&g_checkMutex);
    bRight =
        g_throttledThreadCheck ? g_throttledThreadCheck(nTid) : nTid != 0 && IsProcessThread(nTid);
  }
  if (bRight || g_nWarnedTid.exchange(nTid) == nTid) return;
  WarnHost(nTid == 0 ? "the module asked for the throttled thread and the host names none "
                       "(hostsvc::SetThrottledThreadId): the sleep ratio regulates no thread"
                     : "the host names " + std::to_string(nTid) +
                           " as the throttled thread, which is no thread of this process (a "
                           "kernel id, gettid(), is wanted, not a pthread_t): the sleep ratio "
                           "regulates no thread");
}

// How long a phase lasts that never ends (a single phase).
constexpr double kForeverSeconds = 3600;

}  // namespace

unsigned int SleepRatio() { return g_nSleepRatio.load(); }

void SetSleepRatioListener(std::function<void(unsigned int)> listener) {
  if (t_bInListener) {
    t_pszRefused = "SetSleepRatioListener inside the sleep-ratio listener: refused";
    return;
  }
  CMutexLock lock(&g_listenerMutex);
  g_listener = std::move(listener);
}

void SetThrottledThreadId(long nTid) { g_nThrottledTid.store(nTid); }

bool IsProcessThread(long nTid) {
  // A thread id is a pid_t; tgkill with signal 0 only checks that the
  // thread is in this process's group.
  return nTid > 0 && nTid <= std::numeric_limits<pid_t>::max() &&
         syscall(SYS_tgkill, getpid(), static_cast<pid_t>(nTid), 0) == 0;
}

void SetThrottledThreadCheck(std::function<bool(long)> check) {
  CMutexLock lock(&g_checkMutex);
  g_throttledThreadCheck = std::move(check);
}

unsigned int ScheduledDemand(const std::vector<LoadPhase>& lSchedule, double dElapsed,
                             double& dLeft) {
  dLeft = kForeverSeconds;
  if (lSchedule.empty()) return 0;
  if (lSchedule.size() == 1) return lSchedule[0].nPercent;
  double dPeriod = 0;
  for (const LoadPhase& phase : lSchedule) dPeriod += phase.dSeconds;
  if (dPeriod <= 0) return lSchedule[0].nPercent;
  double dAt = std::fmod(dElapsed, dPeriod);
  for (const LoadPhase& phase : lSchedule) {
    if (dAt < phase.dSeconds) {
      dLeft = phase.dSeconds - dAt;
      return phase.nPercent;
    }
    dAt -= phase.dSeconds;
  }
  dLeft = 0;  // rounding put dAt past the end: the next look finds the first phase
  return lSchedule.back().nPercent;
}

unsigned int MeanScheduledDemand(const std::vector<LoadPhase>& lSchedule, double dFrom,
                                 double dTo) {
  double dLeft = 0;
  if (dTo <= dFrom) return ScheduledDemand(lSchedule, dFrom, dLeft) * 100;
  double dSum = 0;
  for (double dAt = dFrom; dAt < dTo;) {
    const unsigned int nPercent = ScheduledDemand(lSchedule, dAt, dLeft);
    // A phase end lost to rounding: step past it.
    const double dStep = std::min(std::max(dLeft, 1e-9), dTo - dAt);
    dSum += nPercent * dStep;
    dAt += dStep;
  }
  return static_cast<unsigned int>(std::lround(dSum * 100 / (dTo - dFrom)));
}

CThrottledWorker::CThrottledWorker(std::vector<LoadPhase> schedule)
    : m_schedule(std::move(schedule)) {}

CThrottledWorker::~CThrottledWorker() { Stop(); }

void CThrottledWorker::Start() {
  if (m_thread.joinable()) return;
  m_stop.Reset();
  m_start = std::chrono::steady_clock::now();
  m_thread = std::thread(&CThrottledWorker::Run, this);
  // Publish the id before the host starts the module, so that its first
  // look at the throttled thread finds it.
  while (m_nTid.load() == 0) std::this_thread::yield();
}

void CThrottledWorker::Stop() {
  if (!m_thread.joinable()) return;
  m_stop.Stop();
  m_thread.join();
  if (g_nThrottledTid.load() == m_nTid.load()) SetThrottledThreadId(0);
  m_nTid.store(0);
}

unsigned int CThrottledWorker::MeanDemand(std::chrono::steady_clock::time_point from,
                                          std::chrono::steady_clock::time_point to) const {
  using Seconds = std::chrono::duration<double>;
  return MeanScheduledDemand(m_schedule, Seconds(from - m_start).count(),
                             Seconds(to - m_start).count());
}

void CThrottledWorker::Run() {
  qel::CThreadUtil::SetThreadName("Throttled");
  long nTid = syscall(SYS_gettid);
  SetThrottledThreadId(nTid);
  m_nTid.store(nTid);
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = m_start;
  for (;;) {
    const Clock::time_point sliceStart = Clock::now();
    double dLeft = 0;
    unsigned int nDemand = ScheduledDemand(
        m_schedule, std::chrono::duration<double>(sliceStart - start).count(), dLeft);
    m_nDemand.store(nDemand);
    if (nDemand == 0) {
      // Sleeps through the idle phase: waking every slice would itself be a
      // load that a watcher sees.
      auto left = std::chrono::duration<double>(dLeft);
      if (!m_stop.SleepFor(std::chrono::duration_cast<std::chrono::microseconds>(left))) return;
      continue;
    }
    std::chrono::microseconds rest = WorkSlice(kThrottleSlice, nDemand);
    unsigned int nRatio = SleepRatio();
    if (nRatio > 1) rest += kThrottleSlice * (nRatio - 1);
    if (!m_stop.SleepFor(rest)) return;
  }
}

}  // namespace hostsvc

namespace qel {

void CThreadUtil::SetSleepRatio(unsigned int nRatio) {
  hostsvc::g_nSleepRatio.store(nRatio);
  if (hostsvc::t_bInListener) {
    hostsvc::t_pszRefused = "SetSleepRatio inside the sleep-ratio listener: not told to it";
    return;
  }
  {
    hostsvc::CMutexLock lock(&hostsvc::g_listenerMutex);
    if (!hostsvc::g_listener) return;
    hostsvc::CThreadFlag inListener(hostsvc::t_bInListener);
    hostsvc::g_listener(nRatio);
  }
  if (const char* pszRefused = std::exchange(hostsvc::t_pszRefused, nullptr))
    hostsvc::WarnHost(pszRefused);
}

bool CThreadUtil::GetSleepThreadPid(long& nTid) {
  nTid = hostsvc::g_nThrottledTid.load();
  hostsvc::CheckThrottledThread(nTid);
  return true;
}

}  // namespace qel
