// Asks the module about its thread table through the host's monitor, about
// once a second, on a thread of its own: a question waits while a busy pass
// holds the module's lock (about 2 s), so the view never asks itself.
//
// GetThreadsCpuUsage on an empty table makes the module sample the process
// for 2 s holding its lock and fills the table: it is asked only when
// GetHighCpuUsageThread names a busiest thread, so that watching does not
// change what the module does.
#pragma once

#include <thread>

#include "hostsvc/Mutex.h"
#include "hostsvc/StopFlag.h"
#include "syswatch-host/common/Readings.h"

namespace swhost {

// One answer of the module through the host's monitor, without thread names
// or time; waits while the module holds its lock.
TableAnswer QueryTable();

class CMonitorPoller {
 public:
  CMonitorPoller() = default;
  ~CMonitorPoller();  // stops and joins

  void Start();
  // No new question starts; the one under way ends when the module answers.
  void RequestStop();
  void Join();
  PollerState State();

 private:
  CMonitorPoller(const CMonitorPoller&) = delete;
  CMonitorPoller& operator=(const CMonitorPoller&) = delete;
  void Run();
  static TableAnswer Ask();

  std::thread m_thread;
  hostsvc::CStopFlag m_stop;
  hostsvc::CMutex m_mutex;  // held only to copy m_state
  PollerState m_state SYSWATCH_GUARDED_BY(m_mutex);
};

}  // namespace swhost
