// What a host read of the module at one moment, as plain values: the
// exporter's series are made from these alone (MakeFamilies), so that a host
// that serves them (CMetricsEndpoint) and one that writes them with
// timestamps share one definition. Loads are in the module's unit,
// hundredths of a percent of one CPU (10000: one CPU fully busy).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace swexport {

// One entry of the module's thread table, as GetThreadsCpuUsage hands it
// out, with the thread's name as the host read it (any bytes; empty when
// unknown).
struct ThreadEntry {
  long nTid = 0;
  std::string strName;
  unsigned int nStatCnt = 0;
  unsigned int nHitCnt = 0;  // IsThreadCpuOverLoad is true from the first hit on
  unsigned int nAvgLoad = 0;
};

// The module's last answer through CSysIntf.
struct TableReading {
  double dAgeSeconds = 0;  // how old the answer is
  long nBusiestTid = 0;    // GetHighCpuUsageThread; 0: none, and no table was asked for
  unsigned int nBusiestAvg = 0;
  std::vector<ThreadEntry> lEntries;  // ascending thread id; empty when nBusiestTid is 0
};

// The three notices the module logs when it regulates.
enum class Notice { Enter, ExitSlow, Exit };
// Which notice a logged text is, if any.
std::optional<Notice> NoticeOf(const std::string& strText);

struct Snapshot {
  unsigned int nSleepRatio = 1;  // in force
  std::uint64_t nRatioChanges = 0;
  std::uint64_t nNotices[3] = {0, 0, 0};  // indexed by Notice
  std::optional<TableReading> table;      // none before the first answer
  std::optional<double> dThrottledCpuSeconds;
  std::optional<std::uint64_t> nPasses;
  std::optional<double> dWatcherCpuSeconds;  // the "SysWatch" thread's CPU time
};

}  // namespace swexport
