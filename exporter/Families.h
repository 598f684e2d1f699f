// The exporter's series: their names, types and help texts, and the
// prometheus-cpp families that a snapshot makes. Names follow Prometheus'
// conventions (base units, _total on counters).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "exporter/Snapshot.h"
#include "prometheus/metric_family.h"

namespace swexport {

// Which per-thread series are exported: the table's entries are at most
// 100, but thread ids churn, and some users want none of them.
enum class PerThread { All, Busiest, Off };

// The version the build-info series carries.
const char* Version();

// The families of one snapshot, in a fixed order, each metric in ascending
// thread id; a family with nothing to show is left out. nTimestampMs, when
// not 0, stamps every sample (for a file written after the fact).
std::vector<prometheus::MetricFamily> MakeFamilies(const Snapshot& snapshot, PerThread ePerThread,
                                                   std::int64_t nTimestampMs = 0);

// A label value as the exposition format can carry it: valid UTF-8, each
// byte that is not replaced by U+FFFD. (The serializer escapes '\\', '"'
// and newlines.)
std::string LabelValue(const std::string& strBytes);

}  // namespace swexport
