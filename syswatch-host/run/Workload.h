// What the module watches: threads of this process with a known demand.
// Idle threads wait; busy threads each keep a share of one CPU busy; the
// host's throttled thread works as its schedule says, cut by the sleep ratio;
// churning threads, started by a thread of their own ("Churner") as the
// churn's draws say, wait until their end; one that the system will not
// start is skipped and counted.
// Every thread carries a name (/proc/self/task/*/comm).
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "hostsvc/Mutex.h"
#include "hostsvc/StopFlag.h"
#include "hostsvc/Throttle.h"
#include "syswatch-host/common/Churn.h"
#include "syswatch-host/common/WorkloadShape.h"

namespace swhost {

class CWorkload {
 public:
  CWorkload(const WorkloadShape& shape, const ChurnShape& churn);
  ~CWorkload();  // stops and joins every thread

  // Starts the threads; when it returns, each has its name and the throttled
  // thread's id is known.
  void Start();
  // Starts the churn, its draws counted from Start: once the program's own
  // threads are started, so that churning threads that take all the system
  // allows never keep one of those from starting.
  void StartChurn();
  // Churning threads that the system would not start (skipped: the run goes
  // on), and why the first was refused.
  uint64_t ChurnRefused(std::string& strReason);
  long ThrottledTid() const { return m_throttled.Tid(); }
  // The throttled thread's demand now, percent of one CPU.
  unsigned int ThrottledDemandPercent() const { return m_throttled.Demand(); }
  // Its schedule's mean demand from `from` to `to`, hundredths of a percent.
  unsigned int MeanThrottledDemandLoad(std::chrono::steady_clock::time_point from,
                                       std::chrono::steady_clock::time_point to) const {
    return m_throttled.MeanDemand(from, to);
  }

 private:
  CWorkload(const CWorkload&) = delete;
  CWorkload& operator=(const CWorkload&) = delete;
  void Name(const std::string& strName);  // names the calling thread, counts it
  void Idle(unsigned int nIndex);
  void Busy(unsigned int nIndex);
  void Churner();
  void Refused(const std::string& strReason);

  const WorkloadShape m_shape;
  const ChurnShape m_churn;
  hostsvc::CThrottledWorker m_throttled;
  std::vector<std::thread> m_vecThreads;
  hostsvc::CStopFlag m_stop;  // set when the idle and busy threads are to end
  hostsvc::CMutex m_mutex;
  hostsvc::CCondVar m_named;                         // m_nNamed grew
  size_t m_nNamed SYSWATCH_GUARDED_BY(m_mutex) = 0;  // threads that have named themselves
  uint64_t m_nChurnRefused SYSWATCH_GUARDED_BY(m_mutex) = 0;
  std::string m_strChurnRefusal SYSWATCH_GUARDED_BY(m_mutex);
  std::chrono::steady_clock::time_point m_start;  // set by Start, before the churn starts
};

}  // namespace swhost
