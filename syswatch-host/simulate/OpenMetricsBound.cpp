#include "syswatch-host/simulate/OpenMetricsBound.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "syswatch-host/common/Console.h"

namespace swhost {

namespace {

// What the file holds at each moment, about: each entry of the module's
// table 4 samples of its thread (280 bytes, measured), the rest of the
// series about 800 bytes; the table holds at most 100 entries.
constexpr double kBytesPerEntry = 300;
constexpr double kBytesPerMoment = 1200;
constexpr double kMaxEntries = 100;
// The threads of the simulated process besides the workload's idle, busy
// and churning ones: the program's own, the throttled one, the module's.
constexpr double kOwnThreads = 5;

}  // namespace

bool OpenMetricsWithinBound(const Options& opts, double dSeconds, std::string& strReason) {
  if (opts.strOpenMetrics.empty()) return true;
  const double dThreads = opts.nIdleThreads + opts.nBusyThreads +
                          opts.dChurnPerMinute / 60 * opts.dChurnLife + kOwnThreads;
  const double dEntries = opts.eMetricsThreads == swexport::PerThread::All
                              ? std::min(dThreads, kMaxEntries)
                          : opts.eMetricsThreads == swexport::PerThread::Busiest ? 1
                                                                                 : 0;
  const double dMoments = std::floor(dSeconds / opts.dOpenMetricsStep) + 2;
  const double dBytes = dMoments * (kBytesPerMoment + dEntries * kBytesPerEntry);
  if (dBytes <= kMaxOpenMetricsBytes) return true;
  char szBuf[300];
  snprintf(szBuf, sizeof(szBuf),
           "--openmetrics would write about %.1f GB (%.0f threads' series every %s s for %s s), "
           "more than the %.0f GB a file may take: a longer --openmetrics-step, a shorter "
           "--duration or --metrics-threads busiest",
           dBytes / 1e9, dEntries, Decimal(opts.dOpenMetricsStep).c_str(),
           Decimal(dSeconds).c_str(), kMaxOpenMetricsBytes / 1e9);
  strReason = szBuf;
  return false;
}

}  // namespace swhost
