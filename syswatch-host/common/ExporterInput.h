// What this program hands the exporter, in the exporter's terms: the
// module's answer as a table reading, the per-thread option as its choice.
// Built only with the exporter.
#pragma once

#include "exporter/Families.h"
#include "exporter/Snapshot.h"
#include "syswatch-host/common/Options.h"
#include "syswatch-host/common/Readings.h"

namespace swhost {

swexport::TableReading ReadingOf(const TableAnswer& answer);
swexport::PerThread PerThreadOf(MetricsThreads eThreads);

}  // namespace swhost
