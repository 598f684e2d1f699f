// How large the file of `simulate --openmetrics` may grow: checked before
// the run, without the exporter.
#pragma once

#include <string>

#include "syswatch-host/common/Options.h"

namespace swhost {

// The most bytes the file of one run may be estimated at: a larger one is
// refused before the run.
constexpr double kMaxOpenMetricsBytes = 1e10;

// Whether the file that opts ask for over dSeconds of virtual time is
// estimated within kMaxOpenMetricsBytes; false, with the refusal, when not.
bool OpenMetricsWithinBound(const Options& opts, double dSeconds, std::string& strReason);

}  // namespace swhost
