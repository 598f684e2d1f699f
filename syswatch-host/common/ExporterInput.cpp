/*
 * Translates field by field and case by case, so that the exporter's types need not know this
 * program's; rows keep their order.
 */
#include "syswatch-host/common/ExporterInput.h"

namespace swhost {

swexport::TableReading ReadingOf(const TableAnswer& answer) {
  swexport::TableReading table;
  table.nBusiestTid = answer.nBusiestTid;
  table.nBusiestAvg = answer.nBusiestAvg;
  for (const ThreadRow& row : answer.vecRows)
    table.lEntries.push_back({row.nTid, row.strName, row.nStatCnt, row.nHitCnt, row.nAvgLoad});
  return table;
}

swexport::PerThread PerThreadOf(MetricsThreads eThreads) {
  switch (eThreads) {
    case MetricsThreads::All: return swexport::PerThread::All;
    case MetricsThreads::Busiest: return swexport::PerThread::Busiest;
    case MetricsThreads::None: break;
  }
  // None ends here, and so would a value outside the enumeration.
  return swexport::PerThread::Off;
}

}  // namespace swhost
