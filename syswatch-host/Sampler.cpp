/*
 * Asks the module for its load table from a thread of its own, so that a slow answer holds up
 * neither the view nor a stop request. The latest answer is kept in a state that other threads
 * copy under the mutex.
 */
#include "syswatch-host/Sampler.h"

#include <pthread.h>

#include <list>

#include "host/Monitor.h"
#include "syswatch-host/TaskStat.h"

namespace host {

namespace {

constexpr std::chrono::seconds kAskEvery{1};

void ReadTable(CSysIntf& sysIntf, TableAnswer& answer) {
  sysIntf.GetHighCpuUsageThread(answer.nBusiestTid, answer.nBusiestAvg);
  // A thread id of 0 means an empty table; returning here avoids the listing call, which would
  // start sampling.
  if (answer.nBusiestTid == 0) {
    answer.eStatus = TableAnswer::Status::Empty;
    return;
  }
  std::list<CSysThreadsCpuUsage> lRecords;
  // A second lock: a table emptied in between is sampled for 2 s here (rare, and harmless).
  sysIntf.GetThreadsCpuUsage(lRecords);
  for (const CSysThreadsCpuUsage& record : lRecords) {
    unsigned int nUsage = 0;
    bool bOverloaded = sysIntf.IsThreadCpuOverLoad(record.m_nTid, nUsage);
    answer.lRows.push_back({record.m_nTid, std::string(), record.m_nStatCnt, record.m_nHitCnt,
                            record.m_nAvgLoad, bOverloaded});
  }
  answer.eStatus = TableAnswer::Status::Table;
}

}  // namespace

TableAnswer QueryTable() {
  TableAnswer answer;
  CSingleton<CMonitor>::m_pInstance->Query(
      [&answer](CSysIntf& sysIntf) { ReadTable(sysIntf, answer); });
  return answer;
}

// The stop must be requested before the join, or the loop would never end. Both calls may be
// repeated, so an earlier explicit stop does no harm.
CSampler::~CSampler() {
  RequestStop();
  Join();
}

void CSampler::Start() {
  m_thread = std::thread(&CSampler::Run, this);
  // Named from here, so that it carries its name once Start returns.
  pthread_setname_np(m_thread.native_handle(), "Sampler");
}

void CSampler::RequestStop() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bStop = true;
  }
  m_wake.notify_all();
}

void CSampler::Join() {
  if (m_thread.joinable()) m_thread.join();
}

SamplerState CSampler::State() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_state;
}

TableAnswer CSampler::Ask() {
  TableAnswer answer = QueryTable();
  // Names are read outside the module's lock.
  for (ThreadRow& row : answer.lRows) row.strName = ThreadName(row.nTid);
  answer.at = Clock::now();
  return answer;
}

void CSampler::Run() {
  std::unique_lock<std::mutex> lock(m_mutex);
  while (!m_bStop) {
    // Set for as long as a question is open, so a reader of the state can tell a pending answer
    // from a finished one.
    m_state.askedAt = Clock::now();
    lock.unlock();
    TableAnswer answer = Ask();
    lock.lock();
    m_state.answer = std::move(answer);
    m_state.askedAt.reset();
    // The pause counts from the answer: one that took 2 s puts 3 s between questions. A stop
    // requested during Ask ends the wait at once.
    m_wake.wait_for(lock, kAskEvery, [this] { return m_bStop; });
  }
}

}  // namespace host
