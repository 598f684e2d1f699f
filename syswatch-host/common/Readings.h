// What `run` measures and asks, as plain values: the view, the trace and the
// summary are made from these alone. Loads are in the module's unit,
// hundredths of a percent of one CPU (10000: one CPU fully busy).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "reading/Poller.h"
#include "reading/Table.h"
#include "syswatch-host/common/Events.h"

namespace swhost {

using swread::PollerState;
using swread::TableAnswer;
using swread::ThreadRow;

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
