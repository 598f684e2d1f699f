#include "syswatch-host/common/MonitorPoller.h"

#include <pthread.h>

#include <list>

#include "host/Monitor.h"
#include "syswatch-host/common/TaskStat.h"

namespace swhost {

namespace {

constexpr std::chrono::seconds kAskEvery{1};

void ReadTable(CSysIntf& sysIntf, TableAnswer& answer) {
  sysIntf.GetHighCpuUsageThread(answer.nBusiestTid, answer.nBusiestAvg);
  if (answer.nBusiestTid == 0) {
    answer.eStatus = TableAnswer::Status::Empty;
    return;
  }
  std::list<CSysThreadsCpuUsage> lRecords;
  // A second lock: a table emptied in between is sampled for 2 s here (rare, and harmless).
  sysIntf.GetThreadsCpuUsage(lRecords);
  for (const CSysThreadsCpuUsage& record : lRecords)
    answer.vecRows.push_back(
        {record.m_nTid, std::string(), record.m_nStatCnt, record.m_nHitCnt, record.m_nAvgLoad});
  answer.eStatus = TableAnswer::Status::Table;
}

}  // namespace

TableAnswer QueryTable() {
  TableAnswer answer;
  CSingleton<CMonitor>::m_pInstance->Query(
      [&answer](CSysIntf& sysIntf) { ReadTable(sysIntf, answer); });
  return answer;
}

CMonitorPoller::~CMonitorPoller() {
  RequestStop();
  Join();
}

void CMonitorPoller::Start() {
  m_thread = std::thread(&CMonitorPoller::Run, this);
  // Named from here, so that it carries its name once Start returns. The
  // name users know from the module's table and the simulated workload.
  pthread_setname_np(m_thread.native_handle(), "Poller");
}

void CMonitorPoller::RequestStop() { m_stop.Stop(); }

void CMonitorPoller::Join() {
  if (m_thread.joinable()) m_thread.join();
}

PollerState CMonitorPoller::State() {
  hostsvc::CMutexLock lock(&m_mutex);
  return m_state;
}

TableAnswer CMonitorPoller::Ask() {
  TableAnswer answer = QueryTable();
  // Names are read outside the module's lock.
  for (ThreadRow& row : answer.vecRows) row.strName = ThreadName(row.nTid);
  answer.at = Clock::now();
  return answer;
}

void CMonitorPoller::Run() {
  while (!m_stop.IsStopped()) {
    {
      hostsvc::CMutexLock lock(&m_mutex);
      m_state.askedAt = Clock::now();
    }
    TableAnswer answer = Ask();
    {
      hostsvc::CMutexLock lock(&m_mutex);
      m_state.answer = std::move(answer);
      m_state.askedAt.reset();
    }
    m_stop.SleepFor(kAskEvery);
  }
}

}  // namespace swhost
