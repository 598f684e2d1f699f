#include "hotthreads/Sampler.h"

#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <set>

#include "hostsvc/Env.h"
#include "hostsvc/ErrnoText.h"
#include "hostsvc/Mutex.h"
#include "hotthreads/SignalSession.h"
#include "hotthreads/Symbols.h"

namespace hotthreads {

namespace {

// How often the waiting thread looks at the sampled threads' clocks: often
// while it counts their samples, else only to notice those that end.
constexpr long kCountPollNs = 10000000;
constexpr long kPollNs = 50000000;

// One sampling at a time: the signal's action is process-wide.
hostsvc::CMutex g_samplingMutex;
// The symbols of the last sampling, kept while the process's code stays
// mapped as it was: reading them again costs tens of milliseconds.
struct CSymbolCache {
  std::string strCode;  // CodeMappings when made
  std::unique_ptr<CSymbols> pSymbols;
};
CSymbolCache g_symbols SYSWATCH_GUARDED_BY(g_samplingMutex);

CSymbols& SymbolsFor(const std::string& strCode) SYSWATCH_REQUIRES(g_samplingMutex) {
  if (!g_symbols.pSymbols || g_symbols.strCode != strCode) {
    g_symbols.pSymbols.reset();  // one Dwfl at a time
    g_symbols.pSymbols = std::make_unique<CSymbols>();
    g_symbols.strCode = strCode;
  }
  return *g_symbols.pSymbols;
}

std::string TaskPath(long nTid, const char* pszName) {
  return "/proc/self/task/" + std::to_string(nTid) + "/" + pszName;
}

// Whether the thread's status says that it blocks nSignal.
bool BlocksSignal(long nTid, int nSignal) {
  std::vector<std::string> lLines;
  if (!hostsvc::ReadFileLinesFromDisk(TaskPath(nTid, "status"), lLines, 1u << 16)) return false;
  for (const std::string& strLine : lLines) {
    if (strLine.compare(0, 7, "SigBlk:") != 0) continue;
    errno = 0;
    char* pEnd = nullptr;
    const unsigned long long nMask = strtoull(strLine.c_str() + 7, &pEnd, 16);
    return errno == 0 && pEnd != strLine.c_str() + 7 && ((nMask >> (nSignal - 1)) & 1u) != 0;
  }
  return false;
}

// Names the thread or says why it cannot be sampled.
void Admit(long nTid, int nSignal, CThreadProfile& profile) {
  profile.strName = ThreadName(nTid);
  if (profile.strName.empty()) {
    profile.strRefused = "not a thread of this process";
    return;
  }
  if (profile.strName == kModuleThreadName) {
    profile.strRefused = "the module's own thread, never sampled";
  } else if (BlocksSignal(nTid, nSignal)) {
    profile.strRefused = "blocks " + SignalName(nSignal);
  }
}

bool ReadCpuNs(clockid_t nClock, uint64_t& nNs) {
  struct timespec now {};
  if (clock_gettime(nClock, &now) != 0) return false;
  nNs = static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
  return true;
}

// A thread being sampled, beside its buffer.
struct CWatched {
  CThreadProfile* pProfile;
  uint64_t nStartNs = 0;
  uint64_t nLastNs = 0;
};

// Waits out the request, reading the threads' CPU clocks as it goes; a
// thread whose clock is gone has ended.
void Wait(const CSampleRequest& request, CSignalSession& session, std::vector<CWatched>& lWatched) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(request.nDurationMs);
  auto& lBuffers = session.Buffers();
  for (;;) {
    bool bEnough = request.nUntilSamples != 0;
    bool bRunning = false;
    for (size_t i = 0; i < lWatched.size(); ++i) {
      CWatched& watched = lWatched[i];
      if (watched.pProfile->bEnded) continue;
      if (!ReadCpuNs(lBuffers[i]->nClock, watched.nLastNs)) {
        watched.pProfile->bEnded = true;
        continue;
      }
      bRunning = true;
      if (bEnough && lBuffers[i]->nNext.load() < request.nUntilSamples) bEnough = false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (bEnough || !bRunning || now >= deadline) return;
    const long nLeftNs = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count());
    const long nPollNs = request.nUntilSamples != 0 ? kCountPollNs : kPollNs;
    const struct timespec pause = {0, std::min(nPollNs, nLeftNs)};
    nanosleep(&pause, nullptr);
  }
}

// Unwinds one sample by the call frame information, in the stack copied at
// the sample: the code addresses, the running one first, and the marks. It
// stops where a frame has no information that it follows, or reaches out of
// the copy; then the frame-pointer chain that the handler walked is taken
// instead when it went further and ended whole.
std::vector<uintptr_t> Unwind(const CThreadBuffer& buffer, uint32_t n, CSymbols& symbols,
                              uint8_t& nFlags) {
  const uintptr_t* pChain = &buffer.lPcs[static_cast<size_t>(n) * buffer.nDepth];
  const uintptr_t* pCopy = &buffer.lStack[static_cast<size_t>(n) * kStackCopyWords];
  const uintptr_t nBase = buffer.lSp[n];
  const uintptr_t nCopyEnd = nBase + buffer.lCopied[n] * sizeof(uintptr_t);
  const auto read = [&](uintptr_t nAddr, uintptr_t& nValue) {
    if (nAddr < nBase || nAddr + sizeof(uintptr_t) > nCopyEnd || nAddr % sizeof(uintptr_t) != 0)
      return false;
    nValue = pCopy[(nAddr - nBase) / sizeof(uintptr_t)];
    return true;
  };
  std::vector<uintptr_t> lPcs = {pChain[0]};
  uintptr_t nSp = nBase;
  uintptr_t nFp = buffer.lFp[n];
  uint8_t nOwnFlags = kStackBroken;
  for (;;) {
    const CFrameRule* pRule = symbols.RuleAt(lPcs.size() == 1 ? lPcs.back() : lPcs.back() - 1);
    uintptr_t nReturn = 0;
    uintptr_t nCallerFp = nFp;
    if (pRule == nullptr) break;
    if (pRule->bOutermost) {
      nOwnFlags = 0;
      break;
    }
    const uintptr_t nCfa =
        (pRule->bFromFramePointer ? nFp : nSp) + static_cast<uintptr_t>(pRule->nCfaOffset);
    if (nCfa <= nSp || !read(nCfa - sizeof(uintptr_t), nReturn)) break;
    if (pRule->bFpSaved && !read(nCfa + static_cast<uintptr_t>(pRule->nFpOffset), nCallerFp)) break;
    if (nReturn == 0) {
      nOwnFlags = 0;  // the outermost frame
      break;
    }
    if (lPcs.size() == buffer.nDepth) {
      nOwnFlags = kStackTruncated;
      break;
    }
    lPcs.push_back(nReturn);
    nSp = nCfa;
    nFp = nCallerFp;
  }
  const uint32_t nChain = buffer.lLength[n];
  if (nOwnFlags != 0 && (buffer.lFlags[n] & kStackBroken) == 0 && nChain > lPcs.size()) {
    nFlags = buffer.lFlags[n];
    return std::vector<uintptr_t>(pChain, pChain + nChain);
  }
  nFlags = nOwnFlags;
  return lPcs;
}

// Folds one thread's samples into counted stacks of symbolised frames.
void Fold(const CThreadBuffer& buffer, CSymbols& symbols, CThreadProfile& profile) {
  struct CKey {
    std::vector<std::string> lNames;
    uint8_t nFlags;
    bool operator<(const CKey& other) const {
      return lNames != other.lNames ? lNames < other.lNames : nFlags < other.nFlags;
    }
  };
  std::map<CKey, size_t> index;
  const uint32_t nTaken = buffer.Taken();
  for (uint32_t n = 0; n < nTaken; ++n) {
    uint8_t nFlags = 0;
    const std::vector<uintptr_t> lPcs = Unwind(buffer, n, symbols, nFlags);
    CStack stack;
    stack.bTruncated = (nFlags & kStackTruncated) != 0;
    stack.bBroken = (nFlags & kStackBroken) != 0;
    CKey key{{}, nFlags};
    for (size_t k = lPcs.size(); k-- > 0;) {
      stack.lFrames.push_back(symbols.Lookup(lPcs[k], k != 0));
      key.lNames.push_back(stack.lFrames.back().strFunction);
    }
    const auto inserted = index.emplace(std::move(key), profile.lStacks.size());
    if (inserted.second) profile.lStacks.push_back(std::move(stack));
    profile.lStacks[inserted.first->second].nCount += buffer.lWeight[n];
    profile.nSamples += buffer.lWeight[n];
  }
  profile.nLost = buffer.nLostWeight.load();
  std::stable_sort(profile.lStacks.begin(), profile.lStacks.end(),
                   [](const CStack& a, const CStack& b) { return a.nCount > b.nCount; });
}

}  // namespace

std::string ThreadName(long nTid) {
  std::vector<std::string> lLines;
  if (nTid <= 0 || nTid > INT32_MAX ||
      !hostsvc::ReadFileLinesFromDisk(TaskPath(nTid, "comm"), lLines, 4096) || lLines.empty() ||
      lLines[0].empty())
    return std::string();
  return lLines[0];
}

bool CheckOptions(const CSamplerOptions& options, std::string& strError) {
  if (options.nRate == 0 || options.nRate > kMaxRate) {
    strError = "sampling rate " + std::to_string(options.nRate) + " out of range 1.." +
               std::to_string(kMaxRate) + " per CPU second";
    return false;
  }
  if (options.nMaxDepth < 2 || options.nMaxDepth > kMaxDepth) {
    strError = "stack depth " + std::to_string(options.nMaxDepth) + " out of range 2.." +
               std::to_string(kMaxDepth);
    return false;
  }
  return CheckSignalFree(options.nSignal, strError);
}

bool SampleThreads(const CSampleRequest& request, const CSamplerOptions& options,
                   std::vector<CThreadProfile>& lProfiles, std::string& strError) {
  if (request.nDurationMs == 0 || request.nDurationMs > kMaxDurationMs) {
    strError = "sampling time " + std::to_string(request.nDurationMs) + " ms out of range 1.." +
               std::to_string(kMaxDurationMs);
    return false;
  }
  hostsvc::CMutexLock lock(&g_samplingMutex);
  if (!CheckOptions(options, strError)) return false;

  const size_t nFirst = lProfiles.size();
  std::set<long> seen;
  std::vector<pid_t> lTids;
  for (const long nTid : request.lTids) {
    CThreadProfile profile;
    profile.nTid = nTid;
    if (!seen.insert(nTid).second) {
      profile.strRefused = "asked twice";
    } else if (seen.size() > kMaxThreads) {
      profile.strRefused = "more than " + std::to_string(kMaxThreads) + " threads asked at once";
    } else {
      Admit(nTid, options.nSignal, profile);
    }
    if (profile.strRefused.empty()) lTids.push_back(static_cast<pid_t>(nTid));
    lProfiles.push_back(std::move(profile));
  }
  std::vector<CWatched> lWatched;
  for (size_t i = nFirst; i < lProfiles.size(); ++i) {
    if (lProfiles[i].strRefused.empty()) lWatched.push_back({&lProfiles[i]});
  }
  if (lTids.empty()) return true;

  std::vector<CRange> lRanges;
  std::string strCode;
  if (!ReadMappings(lRanges, strCode)) {
    strError = "cannot read /proc/self/maps: " + hostsvc::ErrnoText(errno);
    return false;
  }
  // A thread runs at most one CPU second a second; the rest are counted
  // as lost.
  const uint64_t nByTime = static_cast<uint64_t>(request.nDurationMs) * options.nRate / 1000u;
  const uint64_t nWanted =
      request.nUntilSamples != 0 ? std::min(nByTime, request.nUntilSamples) : nByTime;
  const uint32_t nCapacity = static_cast<uint32_t>(nWanted + 16);
  CSignalSession session;
  std::vector<int> lTimerErrno;
  for (size_t i = 0; i < lWatched.size(); ++i) {
    ReadCpuNs(ThreadCpuClock(lTids[i]), lWatched[i].nStartNs);
    lWatched[i].nLastNs = lWatched[i].nStartNs;
  }
  if (!session.Begin(options.nSignal, lTids, 1000000000u / options.nRate, nCapacity,
                     options.nMaxDepth, std::move(lRanges), lTimerErrno, strError)) {
    return false;
  }
  for (size_t i = 0; i < lWatched.size(); ++i) {
    if (lTimerErrno[i] == 0) continue;
    // A thread that ended since it was named has no clock to time.
    lWatched[i].pProfile->strRefused = lTimerErrno[i] == EINVAL
                                           ? "not a thread of this process"
                                           : "no timer: " + hostsvc::ErrnoText(lTimerErrno[i]);
    lWatched[i].pProfile->bEnded = true;
  }
  Wait(request, session, lWatched);
  session.End();

  // The code as it was mapped while sampling; symbols read after a change.
  std::vector<CRange> lNow;
  std::string strCodeNow;
  CSymbols& symbols = SymbolsFor(ReadMappings(lNow, strCodeNow) ? strCodeNow : std::string());
  for (size_t i = 0; i < lWatched.size(); ++i) {
    CThreadProfile& profile = *lWatched[i].pProfile;
    if (!profile.strRefused.empty()) {
      profile.bEnded = false;
      continue;
    }
    profile.nCpuNs = lWatched[i].nLastNs - lWatched[i].nStartNs;
    Fold(*session.Buffers()[i], symbols, profile);
  }
  return true;
}

}  // namespace hotthreads
