// One row of what a run records, one a second: what `run` measures and
// `simulate` models. Its columns are described once, here: the trace's
// header and lines, the plot's script, the replay's reading of a trace and
// the column table of the README are all made from (or checked against)
// TraceColumns().
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "syswatch-host/common/Readings.h"

namespace swhost {

struct TraceRow {
  double dElapsed;
  unsigned int nProcLoad;
  unsigned int nThrottledLoad;
  unsigned int nRatio;
  std::optional<size_t> nEntries;  // none until the module first answers
  long nBusiestTid;
  unsigned int nBusiestAvg;
  unsigned long nPasses;
  unsigned long long nWatcherCpuNs;
  unsigned int nThrottledDemand;  // what it asked for over the row's second, before throttling
};

// The row of a second: the meter's reading, the ratio in force and the
// table columns of the module's answer (none before the first).
TraceRow MakeTraceRow(const MeterReading& meter, unsigned int nRatio,
                      const std::optional<TableAnswer>& answer);

enum class Unit {
  Seconds,       // since the module started
  Load,          // the module's unit: hundredths of a percent of one CPU
  Ratio,         // a sleep ratio
  Count,         // a number of things
  ThreadId,      // a kernel thread id
  Milliseconds,  // of CPU time
};

struct Column {
  const char* pszName;  // in the header
  Unit eUnit;
  const char* pszMeaning;                      // as the README's column table says it
  std::string (*Format)(const TraceRow& row);  // the value as the trace writes it
};

// The columns, in the order of the trace.
const std::vector<Column>& TraceColumns();

// The position of the column named strName, 1 for the first (as gnuplot
// counts them); 0 when there is none.
size_t ColumnNumber(const std::string& strName);

// The CSV header line and one row's line, without '\n'.
std::string TraceHeader();
std::string TraceLine(const TraceRow& row);

}  // namespace swhost
