// The workload that the options ask for: what `run` starts as real threads
// (run/Workload.h) and `simulate` models (simulate/SimWorkload.h).
#pragma once

#include <vector>

#include "hostsvc/Throttle.h"

namespace swhost {

struct WorkloadShape {
  unsigned int nIdleThreads;
  unsigned int nBusyThreads;
  unsigned int nBusyLoad;  // percent of one CPU, each busy thread
  std::vector<hostsvc::LoadPhase> vecThrottledLoad;
  // Started in the order idle, busy, throttled (else throttled, busy, idle),
  // so that their thread ids ascend so, as in a host that starts its pool
  // first.
  bool bIdleFirst = false;
  // simulate: the cores that all the process's threads share (0: as many as
  // they want), as when run is pinned with taskset.
  unsigned int nCpus = 0;
};

}  // namespace swhost
