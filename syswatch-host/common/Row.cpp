/*
 * Builds a run's rows and writes them as CSV from a single table of columns. MakeTraceRow joins
 * the meter's reading, the ratio and the module's answer into a row; TraceHeader and TraceLine
 * then walk the same table, so that names and values stay in step. Position in that table is also
 * the number ColumnNumber gives.
 */
#include "syswatch-host/common/Row.h"

#include <cstdio>

namespace swhost {

namespace {

// Text beyond 63 characters is cut.
template <typename... Args>
std::string Format(const char* pszFormat, Args... args) {
  char szBuf[64];
  snprintf(szBuf, sizeof(szBuf), pszFormat, args...);
  return szBuf;
}

// An integer field, in decimal.
template <auto Field>
std::string Integer(const TraceRow& row) {
  // The field is a template argument, so each instance is a plain function that fits Column's
  // Format pointer.
  return std::to_string(row.*Field);
}

// 2500000 ns gives 2.5 ms.
double WatcherMs(const TraceRow& row) { return row.nWatcherCpuNs / 1e6; }

// fnField of every column, in order, separated by commas.
template <typename Field>
std::string JoinColumns(Field fnField) {
  std::string strLine;
  for (const Column& column : TraceColumns()) {
    // Tells the first column by its address, which works because TraceColumns() returns the same
    // vector at each call.
    if (&column != &TraceColumns().front()) strLine += ',';
    strLine += fnField(column);
  }
  return strLine;
}

}  // namespace

TraceRow MakeTraceRow(const MeterReading& meter, unsigned int nRatio,
                      const std::optional<TableAnswer>& answer) {
  // Filled by position, so this must follow the order of TraceRow's fields. The demand is the mean
  // over the second, in the module's unit, not the momentary percent in nThrottledDemand.
  TraceRow row{
      meter.dElapsed, meter.nProcLoad,     meter.nThrottledLoad,      nRatio, std::nullopt, 0, 0,
      meter.nPasses,  meter.nWatcherCpuNs, meter.nThrottledMeanDemand};
  // With no answer, or one of NoModule, the entries stay unset and print as an empty field, while
  // the busiest thread's two fields print 0.
  if (answer && answer->eStatus != TableAnswer::Status::NoModule) {
    row.nEntries = answer->vecRows.size();
    row.nBusiestTid = answer->nBusiestTid;
    row.nBusiestAvg = answer->nBusiestAvg;
  }
  return row;
}

const std::vector<Column>& TraceColumns() {
  // Made at the first call and kept. Moving a column changes the layout of the trace and the
  // numbers the plot uses.
  static const std::vector<Column> kColumns = {
      {"elapsed_s", Unit::Seconds, "seconds since the module started",
       [](const TraceRow& row) { return Format("%.1f", row.dElapsed); }},
      {"process_load", Unit::Load, "the whole process over the last second (`times()`)",
       Integer<&TraceRow::nProcLoad>},
      {"throttled_load", Unit::Load, "the throttled thread over the last second",
       Integer<&TraceRow::nThrottledLoad>},
      {"sleep_ratio", Unit::Ratio, "the ratio in force", Integer<&TraceRow::nRatio>},
      {"table_entries", Unit::Count,
       "entries in the module's table at its last answer; empty before the first, 0 while it "
       "names no busiest thread",
       [](const TraceRow& row) {
         return row.nEntries ? std::to_string(*row.nEntries) : std::string();
       }},
      {"busiest_tid", Unit::ThreadId, "`GetHighCpuUsageThread` at that answer (0 and 0 for none)",
       Integer<&TraceRow::nBusiestTid>},
      {"busiest_avg_load", Unit::Load, "`GetHighCpuUsageThread` at that answer (0 and 0 for none)",
       Integer<&TraceRow::nBusiestAvg>},
      {"passes", Unit::Count, "the module's passes ended so far", Integer<&TraceRow::nPasses>},
      {"syswatch_cpu_ms", Unit::Milliseconds,
       "CPU time of the SysWatch thread so far, milliseconds",
       [](const TraceRow& row) { return Format("%.3f", WatcherMs(row)); }},
      {"syswatch_ms_per_pass", Unit::Milliseconds, "that time per pass",
       [](const TraceRow& row) {
         // Before the first pass this gives 0.000 and avoids a division by zero; 2.5 ms over 4
         // passes gives 0.625.
         return Format("%.3f", row.nPasses ? WatcherMs(row) / row.nPasses : 0);
       }},
      {"throttled_demand", Unit::Load,
       "what the throttled thread's schedule asked for over the last second, before "
       "throttling: at the end of a phase, each phase's share of the second",
       Integer<&TraceRow::nThrottledDemand>},
  };
  return kColumns;
}

size_t ColumnNumber(const std::string& strName) {
  const std::vector<Column>& vecColumns = TraceColumns();
  for (size_t i = 0; i < vecColumns.size(); ++i)
    if (strName == vecColumns[i].pszName) return i + 1;
  return 0;
}

std::string TraceHeader() {
  return JoinColumns([](const Column& column) { return std::string(column.pszName); });
}

std::string TraceLine(const TraceRow& row) {
  return JoinColumns([&row](const Column& column) { return column.Format(row); });
}

}  // namespace swhost
