// What `run` measures and asks, as plain values: the view, the trace and the
// summary are made from these alone. Loads are in the module's unit,
// hundredths of a percent of one CPU (10000: one CPU fully busy).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "syswatch-host/common/Events.h"

namespace swhost {

// One entry of the module's thread table, as GetThreadsCpuUsage hands it
// out, with the thread's name read by this program.
struct ThreadRow {
  long nTid;
  std::string strName;  // empty when the thread has ended
  unsigned int nStatCnt;
  unsigned int nHitCnt;  // IsThreadCpuOverLoad is true from the first hit on
  unsigned int nAvgLoad;
};

// One answer of the module through the monitor.
struct TableAnswer {
  enum class Status {
    NoModule,  // the monitor has no face of the module
    Empty,     // no busiest thread: the table is empty or every average is 0
    Table,     // vecRows holds the table
  };
  Status eStatus = Status::NoModule;
  Clock::time_point at;  // when the answer came
  long nBusiestTid = 0;  // GetHighCpuUsageThread
  unsigned int nBusiestAvg = 0;
  std::vector<ThreadRow> vecRows;
};

// The monitor poller's state: its last answer, and since when its current
// question waits for the module.
struct PollerState {
  std::optional<TableAnswer> answer;
  std::optional<Clock::time_point> askedAt;
};

// What this program measured over the last second.
struct MeterReading {
  double dElapsed = 0;                // seconds since the module started
  unsigned int nProcLoad = 0;         // the process, from times()
  unsigned int nThrottledLoad = 0;    // the throttled thread, from its stat file
  unsigned int nThrottledDemand = 0;  // its demand now, percent of one CPU
  // What its schedule asked for over the last second, on average (the
  // module's unit), whenever the thread looked at it.
  unsigned int nThrottledMeanDemand = 0;
  long nThrottledTid = 0;
  long nWatcherTid = 0;                  // the "SysWatch" thread; 0 until found
  unsigned long long nWatcherCpuNs = 0;  // its CPU time since it started
  unsigned long nPasses = 0;             // passes ended
};

}  // namespace swhost
