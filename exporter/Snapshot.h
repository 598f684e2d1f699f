// What a host read of the module at one moment, as plain values: the
// exporter's series are made from these alone (MakeFamilies), so that a host
// that serves them (CMetricsEndpoint) and one that writes them with
// timestamps share one definition. Loads are in the module's unit,
// hundredths of a percent of one CPU (10000: one CPU fully busy).
#pragma once

#include <cstdint>
#include <optional>

#include "reading/Table.h"
#include "syswatch/Notices.h"

namespace swexport {

using swread::TableAnswer;
using swread::ThreadRow;
using syswatch::Notice;
using syswatch::NoticeOf;

// What a host counts itself (0 until it tells).
struct Counters {
  double dThrottledCpuSeconds = 0;  // the host's throttled thread
  std::uint64_t nPasses = 0;        // the module's passes ended
  double dWatcherCpuSeconds = 0;    // the "SysWatch" thread's CPU time
};

struct Snapshot {
  unsigned int nSleepRatio = 1;  // in force
  std::uint64_t nRatioChanges = 0;
  std::uint64_t nNotices[3] = {0, 0, 0};  // indexed by Notice
  bool bModuleRunning = false;            // the last question found the module's face
  // The last answer that reached the module (never one of status
  // NoModule); none before the first.
  std::optional<TableAnswer> table;
  // How old that answer is; before the first, how long the state has
  // waited for one.
  double dTableAgeSeconds = 0;
  Counters counters;
};

}  // namespace swexport
