// The exporter's series: their names, types and help texts, and the
// prometheus-cpp families that a snapshot makes. Names follow Prometheus'
// conventions (base units, _total on counters).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "exporter/PerThread.h"
#include "exporter/Snapshot.h"
#include "prometheus/metric_family.h"

namespace swexport {

// The version the build-info series carries.
const char* Version();

// The families of one snapshot, in a fixed order (kSeries, Families.cpp),
// each metric in ascending thread id: every family without per-thread
// labels, from the first snapshot on; the per-thread ones when they have
// something to show. nTimestampMs, when
// not 0, stamps every sample (for a file written after the fact).
std::vector<prometheus::MetricFamily> MakeFamilies(const Snapshot& snapshot, PerThread ePerThread,
                                                   std::int64_t nTimestampMs = 0);

// A label value as the exposition format can carry it: valid UTF-8, each
// byte that is not replaced by U+FFFD. (The serializer escapes '\\', '"'
// and newlines.)
std::string LabelValue(const std::string& strBytes);

}  // namespace swexport
