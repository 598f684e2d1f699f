/*
 * Picks the metrics output for a run: the endpoint for MetricsKind::Endpoint, the OpenMetrics file
 * for any other kind.
 */
#include "syswatch-host/common/MetricsOutput.h"
#include "syswatch-host/metrics/EndpointOutput.h"
#include "syswatch-host/metrics/OpenMetricsFile.h"

namespace swhost {

std::unique_ptr<IMetricsOutput> MakeMetricsOutput(MetricsKind eKind) {
  if (eKind == MetricsKind::Endpoint) return std::make_unique<CEndpointOutput>();
  return std::make_unique<COpenMetricsFile>();
}

}  // namespace swhost
