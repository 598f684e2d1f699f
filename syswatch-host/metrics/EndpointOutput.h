// `run --metrics`: the exporter's feed plus its server. It is opened before
// the module is loaded, so that an address or web configuration that cannot
// be used ends the run before anything else, and serves until it is
// destroyed, also once the module has stopped: a scrape is served from what
// the feed was handed, and never asks the module.
#pragma once

#include <string>

#include "exporter/Endpoint.h"
#include "syswatch-host/metrics/ExporterFeed.h"
#include "syswatch-host/metrics/ThreadProfiles.h"

namespace swhost {

class CEndpointOutput : public CExporterFeed {
 public:
  CEndpointOutput();

  // Reads the web configuration and listens, as opts say.
  bool Open(const Options& opts) override;

 private:
  // From the thread's CPU clock: the throttled thread the host names now.
  double ThrottledCpuSeconds(const TraceRow& row) override;

  CThreadProfiles m_profiles;  // served with --hot-threads; outlives the endpoint
  swexport::CMetricsEndpoint m_endpoint;
};

}  // namespace swhost
