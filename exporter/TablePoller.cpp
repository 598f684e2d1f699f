/*
 * Runs a thread that asks the module, stores the answer in the exporter state, then waits out the
 * interval or a stop. Stop and Run share m_bStop, which is not cleared again, so a poller that was
 * stopped does not poll anew.
 */
#include "exporter/TablePoller.h"

#include <fstream>
#include <list>

namespace swexport {

CTablePoller::CTablePoller(CExporterState& state, Query query, NameOf nameOf, Clock::duration every)
    : m_state(state), m_query(std::move(query)), m_nameOf(std::move(nameOf)), m_every(every) {}

CTablePoller::~CTablePoller() { Stop(); }

void CTablePoller::Start() { m_thread = std::thread(&CTablePoller::Run, this); }

void CTablePoller::Stop() {
  {
    // Set under the mutex Run waits with, so the signal cannot fall between its check and its
    // wait.
    hostsvc::CMutexLock lock(&m_mutex);
    m_bStop = true;
  }
  m_stopped.SignalAll();
  if (m_thread.joinable()) m_thread.join();
}

std::string CTablePoller::ThreadName(long nTid) {
  std::ifstream comm("/proc/self/task/" + std::to_string(nTid) + "/comm");
  std::string strName;
  std::getline(comm, strName);
  return strName;
}

void CTablePoller::Ask() {
  TableReading table;
  std::list<CSysThreadsCpuUsage> lRecords;
  const bool bAnswered = m_query([&](CSysIntf& face) {
    face.GetHighCpuUsageThread(table.nBusiestTid, table.nBusiestAvg);
    if (table.nBusiestTid != 0) face.GetThreadsCpuUsage(lRecords);
  });
  // Without an answer the state keeps its last table, whose age grows on.
  if (!bAnswered) return;
  const Clock::time_point at = Clock::now();
  // Names are read once the module's lock is released.
  for (const CSysThreadsCpuUsage& record : lRecords)
    table.lEntries.push_back({record.m_nTid, m_nameOf(record.m_nTid), record.m_nStatCnt,
                              record.m_nHitCnt, record.m_nAvgLoad});
  m_state.OnTable(table, at);
}

void CTablePoller::Run() {
  for (;;) {
    {
      hostsvc::CMutexLock lock(&m_mutex);
      if (m_bStop) return;
    }
    Ask();
    hostsvc::CMutexLock lock(&m_mutex);
    // Reckoned from the end of Ask: a 2 s question and a 1 s interval start questions 3 s apart.
    const Clock::time_point next = Clock::now() + m_every;
    while (!m_bStop && m_stopped.WaitUntil(m_mutex, next)) {
    }
    if (m_bStop) return;
  }
}

}  // namespace swexport
