// Reads the module's thread table for an exporter state on a thread of its
// own, about once a second, so that no scrape ever asks the module: a
// question waits while a busy pass holds the module's lock (about 2 s).
// GetThreadsCpuUsage on an empty table makes the module sample the process
// for 2 s holding its lock, and fills the table: it is asked only when
// GetHighCpuUsageThread names a busiest thread, so that watching does not
// change what the module does.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "exporter/State.h"
#include "hostsvc/Mutex.h"
#include "module/SysIntf.h"

namespace swexport {

class CTablePoller {
 public:
  // How the host reaches the module's face: calls fn with it and returns
  // true, or returns false while the module has none (not started, stopped).
  using Query = std::function<bool(const std::function<void(CSysIntf&)>& fn)>;
  // A thread's name as the host reads it; empty when the thread has ended.
  using NameOf = std::function<std::string(long nTid)>;

  // state outlives this. The thread starts with Start.
  CTablePoller(CExporterState& state, Query query, NameOf nameOf = ThreadName,
               Clock::duration every = std::chrono::seconds(1));
  ~CTablePoller();  // stops and joins

  void Start();
  // No new question starts; returns when the one under way has ended.
  void Stop();

  // The name of a thread of this process, from /proc/self/task/TID/comm.
  static std::string ThreadName(long nTid);

 private:
  CTablePoller(const CTablePoller&) = delete;
  CTablePoller& operator=(const CTablePoller&) = delete;
  void Run();
  void Ask();

  CExporterState& m_state;
  const Query m_query;
  const NameOf m_nameOf;
  const Clock::duration m_every;
  std::thread m_thread;
  hostsvc::CMutex m_mutex;  // held only to read or set the flag, and while waiting
  hostsvc::CCondVar m_stopped;
  bool m_bStop SYSWATCH_GUARDED_BY(m_mutex) = false;
};

}  // namespace swexport
