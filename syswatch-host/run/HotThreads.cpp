/*
 * Samples the stacks of a table's busiest threads on a thread of its own, so that the caller
 * feeding it tables is not held up for the second a sampling takes. Observe picks the threads and
 * puts them in a single pending slot; Run empties the slot, samples with the lock released, writes
 * the lines to the file and stores the text that HotFrames returns. Finish queues a last sampling,
 * then the stop, and joins before it closes the file.
 */
#include "syswatch-host/run/HotThreads.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "hostsvc/ErrnoText.h"
#include "hostsvc/Mutex.h"
#include "syswatch-host/common/Console.h"
#include "syswatch-host/common/ThreadSampler.h"

namespace swhost {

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
    // The module's busiest thread leads whatever its average load, the rest follow by load, and
    // ties keep the table's order. With thread 7 the busiest at load 20, 8 at 90, 9 at 50 and nTop
    // 2, the result is 7, 8.
    if ((a.nTid == answer.nBusiestTid) != (b.nTid == answer.nBusiestTid))
      return a.nTid == answer.nBusiestTid;
    return a.nAvgLoad > b.nAvgLoad;
  });
  std::vector<long> lTids;
  for (size_t i = 0; i < lRows.size() && i < nTop; ++i) lTids.push_back(lRows[i].nTid);
  return lTids;
}

}  // namespace

struct CHotThreads::Impl {
  Impl(IThreadSampler& sampling, std::FILE* pOpened, std::string strName, unsigned nTopThreads)
      : sampler(sampling), pFile(pOpened), strFileName(std::move(strName)), nTop(nTopThreads) {}

  // The sampling thread: takes each request in turn until stopped with
  // none left.
  void Run() {
    for (;;) {
      std::vector<long> lTids;
      {
        hostsvc::CMutexLock lock(&mutex);
        while (lPending.empty() && !bStop) wake.Wait(mutex);
        // Reached with nothing pending only on a stop; a request still pending is taken first even
        // then, which Finish relies on for its last sampling.
        if (lPending.empty()) return;
        lTids.swap(lPending);
      }
      Sample(lTids);
    }
  }

  void Sample(const std::vector<long>& lTids) {
    std::string strLines, strHotText, strError;
    if (sampler.Sample(lTids, kSampledMs, strLines, strHotText, strError))
      Write(strLines);
    else
      strHotText = "not sampled: " + strError;
    hostsvc::CMutexLock lock(&mutex);
    strHot = strHotText;
  }

  void Write(const std::string& strLines) {
    // After one failure nothing more is written, so the message comes once; Finish still reports
    // the failure.
    if (bWriteFailed || strLines.empty()) return;
    if (fwrite(strLines.data(), 1, strLines.size(), pFile) == strLines.size() && fflush(pFile) == 0)
      return;
    bWriteFailed = true;
    Say("cannot write hot threads '" + strFileName + "': " + hostsvc::ErrnoText(errno));
  }

  void Request(std::vector<long> lTids) {
    // An empty lPending means no request, so an empty list could not wake Run.
    if (lTids.empty()) return;
    hostsvc::CMutexLock lock(&mutex);
    // Replaces a request not yet taken: while a sampling runs, only the newest list waits.
    lPending = std::move(lTids);
    wake.SignalAll();
  }

  IThreadSampler& sampler;  // the plug-in's, kept until the program ends
  std::FILE* const pFile;   // written by the sampling thread, closed after it ends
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
  IThreadSampler* pSampler = ThreadSampler();
  if (pSampler == nullptr) return false;
  std::string strError;
  if (!pSampler->Check(strError)) {
    Say("--hot-threads: " + strError);
    return false;
  }
  // Opened after the sampler's check, so a refusal leaves an existing file as it was; "w" empties
  // it, "e" closes it on exec.
  std::FILE* pFile = fopen(opts.strHotThreads.c_str(), "we");
  if (pFile == nullptr) {
    Say("cannot write hot threads '" + opts.strHotThreads + "': " + hostsvc::ErrnoText(errno));
    return false;
  }
  m_pImpl = std::make_unique<Impl>(*pSampler, pFile, opts.strHotThreads, opts.nHotThreadsTop);
  m_pImpl->thread = std::thread(&Impl::Run, m_pImpl.get());
  pthread_setname_np(m_pImpl->thread.native_handle(), "HotThreads");
  return true;
}

void CHotThreads::Observe(const std::optional<TableAnswer>& answer) {
  if (!m_pImpl || !answer || answer->eStatus != TableAnswer::Status::Table) return;
  // Kept for every table, even when nothing is queued, because Finish samples the latest list.
  m_pImpl->lLastTop = TopThreads(*answer, m_pImpl->nTop);
  // Busiest threads 41, 41, 57 in successive tables queue two samplings, for the first 41 and for
  // 57.
  if (answer->nBusiestTid == m_pImpl->nLastBusiest) return;
  m_pImpl->nLastBusiest = answer->nBusiestTid;
  m_pImpl->Request(m_pImpl->lLastTop);
}

std::optional<std::string> CHotThreads::HotFrames() {
  if (!m_pImpl) return std::nullopt;
  hostsvc::CMutexLock lock(&m_pImpl->mutex);
  return m_pImpl->strHot;
}

// May wait for a sampling under way and then the last one. A second call, such as the
// destructor's, finds m_pImpl null and returns true.
bool CHotThreads::Finish() {
  if (!m_pImpl) return true;
  m_pImpl->Request(m_pImpl->lLastTop);
  {
    hostsvc::CMutexLock lock(&m_pImpl->mutex);
    m_pImpl->bStop = true;
    m_pImpl->wake.SignalAll();
  }
  m_pImpl->thread.join();
  // Only after the join, since the sampling thread writes to pFile and sets bWriteFailed without
  // the lock.
  const bool bClosed = fclose(m_pImpl->pFile) == 0;
  if (!bClosed && !m_pImpl->bWriteFailed)
    Say("cannot write hot threads '" + m_pImpl->strFileName + "': " + hostsvc::ErrnoText(errno));
  const bool bOk = bClosed && !m_pImpl->bWriteFailed;
  m_pImpl.reset();
  return bOk;
}

}  // namespace swhost
