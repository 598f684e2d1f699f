// The metrics plug-in's one entry point, which syswatch-host looks up by
// name (kMetricsPluginEntry) once it has loaded the plug-in. The plug-in
// binds the program's own functions (its console, its output files) from
// the program, which exports them.
#include "syswatch-host/common/MetricsOutput.h"
#include "syswatch-host/metrics/EndpointOutput.h"
#include "syswatch-host/metrics/OpenMetricsFile.h"

extern "C" swhost::IMetricsOutput* SysWatchHostMetricsOutput(swhost::MetricsKind eKind) {
  if (eKind == swhost::MetricsKind::Endpoint) return new swhost::CEndpointOutput();
  return new swhost::COpenMetricsFile();
}
