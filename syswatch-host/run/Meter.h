// This program's own measure of the process, the throttled thread and the
// module's "SysWatch" thread, read from the kernel once a second. It never
// calls into the module, so it never waits for it.
#pragma once

#include "syswatch-host/common/Readings.h"
#include "syswatch-host/common/TaskStat.h"
#include "syswatch-host/run/PassCounter.h"
#include "syswatch-host/run/Workload.h"

namespace swhost {

class CMeter {
 public:
  CMeter(const CWorkload& workload, const CPassCounter& passes, Clock::time_point start);

  // The loads since the previous call (since construction for the first).
  MeterReading Read();

 private:
  const CWorkload& m_workload;
  const CPassCounter& m_passes;
  const Clock::time_point m_start;
  ProcessTimes m_lastTimes;
  Clock::time_point m_lastAt;  // the last reading's
  unsigned long long m_nLastThrottledTicks = 0;
  long m_nWatcherTid = 0;
  unsigned long long m_nWatcherCpuNs = 0;  // its last readable value
};

}  // namespace swhost
