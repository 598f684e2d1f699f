#include "syswatch-host/run/HotThreads.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "hostsvc/ErrnoText.h"
#include "hostsvc/Mutex.h"
#include "syswatch-host/common/Console.h"

#if SYSWATCH_HOTTHREADS
#include "hotthreads/Folded.h"
#include "hotthreads/Sampler.h"
#endif

namespace swhost {

#if SYSWATCH_HOTTHREADS

namespace {

constexpr unsigned kSampledMs = 1000;

// The busiest threads of the table, the module's busiest first; the
// module's own thread and ended ones left out.
std::vector<long> TopThreads(const TableAnswer& answer, unsigned nTop) {
  std::vector<ThreadRow> lRows;
  for (const ThreadRow& row : answer.vecRows) {
    if (!row.strName.empty() && row.strName != "SysWatch") lRows.push_back(row);
  }
  std::stable_sort(lRows.begin(), lRows.end(), [&answer](const ThreadRow& a, const ThreadRow& b) {
    if ((a.nTid == answer.nBusiestTid) != (b.nTid == answer.nBusiestTid))
      return a.nTid == answer.nBusiestTid;
    return a.nAvgLoad > b.nAvgLoad;
  });
  std::vector<long> lTids;
  for (size_t i = 0; i < lRows.size() && i < nTop; ++i) lTids.push_back(lRows[i].nTid);
  return lTids;
}

// A function's name without its parameters: "ns::Work(int) const" -> "ns::Work".
std::string ShortName(const std::string& strName) {
  if (strName.empty() || strName.back() == ']') return strName;
  int nDepth = 0;
  for (size_t i = strName.size(); i-- > 0;) {
    if (strName[i] == ')') ++nDepth;
    if (strName[i] == '(' && --nDepth == 0) return i == 0 ? strName : strName.substr(0, i);
  }
  return strName;
}

// The busiest thread's line: its hottest stack's share and innermost frames.
std::string HotText(const hotthreads::CThreadProfile& profile) {
  std::string strText = hotthreads::ThreadFrame(profile) + ": ";
  if (!profile.strRefused.empty()) return strText + profile.strRefused;
  if (profile.lStacks.empty()) return strText + "no samples (it did not run)";
  const hotthreads::CStack& top = profile.lStacks[0];
  strText +=
      std::to_string((top.nCount * 100 + profile.nSamples / 2) / profile.nSamples) + " % in ";
  constexpr size_t kShown = 4;
  for (size_t i = 0; i < top.lFrames.size() && i < kShown; ++i) {
    if (i != 0) strText += " < ";
    strText += ShortName(top.lFrames[top.lFrames.size() - 1 - i].strFunction);
  }
  return strText;
}

}  // namespace

struct CHotThreads::Impl {
  Impl(std::FILE* pOpened, std::string strName, unsigned nTopThreads)
      : pFile(pOpened), strFileName(std::move(strName)), nTop(nTopThreads) {}

  // The sampling thread: takes each request in turn until stopped with
  // none left.
  void Run() {
    for (;;) {
      std::vector<long> lTids;
      {
        hostsvc::CMutexLock lock(&mutex);
        while (lPending.empty() && !bStop) wake.Wait(mutex);
        if (lPending.empty()) return;
        lTids.swap(lPending);
      }
      Sample(lTids);
    }
  }

  void Sample(const std::vector<long>& lTids) {
    hotthreads::CSampleRequest request;
    request.lTids = lTids;
    request.nDurationMs = kSampledMs;
    std::vector<hotthreads::CThreadProfile> lProfiles;
    std::string strError;
    std::string strHotText;
    if (!hotthreads::SampleThreads(request, hotthreads::CSamplerOptions(), lProfiles, strError)) {
      strHotText = "not sampled: " + strError;
    } else {
      std::string strLines;
      for (const hotthreads::CThreadProfile& profile : lProfiles)
        strLines += hotthreads::FoldedLines(profile);
      Write(strLines);
      strHotText = HotText(lProfiles[0]);
    }
    hostsvc::CMutexLock lock(&mutex);
    strHot = strHotText;
  }

  void Write(const std::string& strLines) {
    if (bWriteFailed || strLines.empty()) return;
    if (fwrite(strLines.data(), 1, strLines.size(), pFile) == strLines.size() && fflush(pFile) == 0)
      return;
    bWriteFailed = true;
    Say("cannot write hot threads '" + strFileName + "': " + hostsvc::ErrnoText(errno));
  }

  void Request(std::vector<long> lTids) {
    if (lTids.empty()) return;
    hostsvc::CMutexLock lock(&mutex);
    lPending = std::move(lTids);
    wake.SignalAll();
  }

  std::FILE* const pFile;  // written by the sampling thread, closed after it ends
  const std::string strFileName;
  const unsigned nTop;
  bool bWriteFailed = false;  // the sampling thread's
  // The main thread's: the busiest thread last sampled, the last table's top.
  long nLastBusiest = 0;
  std::vector<long> lLastTop;

  hostsvc::CMutex mutex;                                  // calls out to nothing
  hostsvc::CCondVar wake;                                 // a request or the stop
  std::vector<long> lPending SYSWATCH_GUARDED_BY(mutex);  // the next sampling; empty: none
  bool bStop SYSWATCH_GUARDED_BY(mutex) = false;
  std::string strHot SYSWATCH_GUARDED_BY(mutex) = "(sampled when the module names a thread)";
  std::thread thread;
};

CHotThreads::CHotThreads() = default;

CHotThreads::~CHotThreads() { Finish(); }

bool CHotThreads::Start(const Options& opts) {
  if (opts.strHotThreads.empty()) return true;
  std::string strError;
  if (!hotthreads::CheckOptions(hotthreads::CSamplerOptions(), strError)) {
    Say("--hot-threads: " + strError);
    return false;
  }
  std::FILE* pFile = fopen(opts.strHotThreads.c_str(), "we");
  if (pFile == nullptr) {
    Say("cannot write hot threads '" + opts.strHotThreads + "': " + hostsvc::ErrnoText(errno));
    return false;
  }
  m_pImpl = std::make_unique<Impl>(pFile, opts.strHotThreads, opts.nHotThreadsTop);
  m_pImpl->thread = std::thread(&Impl::Run, m_pImpl.get());
  pthread_setname_np(m_pImpl->thread.native_handle(), "HotThreads");
  return true;
}

void CHotThreads::Observe(const std::optional<TableAnswer>& answer) {
  if (!m_pImpl || !answer || answer->eStatus != TableAnswer::Status::Table) return;
  m_pImpl->lLastTop = TopThreads(*answer, m_pImpl->nTop);
  if (answer->nBusiestTid == m_pImpl->nLastBusiest) return;
  m_pImpl->nLastBusiest = answer->nBusiestTid;
  m_pImpl->Request(m_pImpl->lLastTop);
}

std::optional<std::string> CHotThreads::HotFrames() {
  if (!m_pImpl) return std::nullopt;
  hostsvc::CMutexLock lock(&m_pImpl->mutex);
  return m_pImpl->strHot;
}

bool CHotThreads::Finish() {
  if (!m_pImpl) return true;
  m_pImpl->Request(m_pImpl->lLastTop);
  {
    hostsvc::CMutexLock lock(&m_pImpl->mutex);
    m_pImpl->bStop = true;
    m_pImpl->wake.SignalAll();
  }
  m_pImpl->thread.join();
  const bool bClosed = fclose(m_pImpl->pFile) == 0;
  if (!bClosed && !m_pImpl->bWriteFailed)
    Say("cannot write hot threads '" + m_pImpl->strFileName + "': " + hostsvc::ErrnoText(errno));
  const bool bOk = bClosed && !m_pImpl->bWriteFailed;
  m_pImpl.reset();
  return bOk;
}

#else

struct CHotThreads::Impl {};
CHotThreads::CHotThreads() = default;
CHotThreads::~CHotThreads() = default;
bool CHotThreads::Start(const Options&) { return true; }
void CHotThreads::Observe(const std::optional<TableAnswer>&) {}
std::optional<std::string> CHotThreads::HotFrames() { return std::nullopt; }
bool CHotThreads::Finish() { return true; }

#endif

}  // namespace swhost
