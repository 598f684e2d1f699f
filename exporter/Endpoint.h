// Serves the exporter's series at /metrics over HTTP, or HTTPS with basic
// auth as a web configuration says (the server: Server.h). A scrape reads
// the state's last snapshot: it never asks the module and never waits for it.
#pragma once

#include <memory>
#include <string>

#include "exporter/Families.h"
#include "exporter/ListenAddress.h"
#include "exporter/ServerLimits.h"
#include "exporter/State.h"
#include "exporter/WebConfig.h"

namespace swexport {

class CServer;

struct EndpointOptions {
  ListenAddress address;
  WebConfig webConfig;  // as ReadWebConfig read it; empty: plain HTTP, no users
  PerThread ePerThread = PerThread::All;
  ServerLimits limits = DefaultLimits();
};

class CMetricsEndpoint {
 public:
  explicit CMetricsEndpoint(CExporterState& state);  // the state outlives this
  ~CMetricsEndpoint();                               // stops serving

  // Listens and serves until destroyed. False, with one line saying why,
  // when the address cannot be bound (in use, no permission, not on this
  // machine) or the TLS files cannot be used.
  bool Start(const EndpointOptions& options, std::string& strError);
  // The URL served, with the port bound.
  std::string Url() const;

 private:
  CMetricsEndpoint(const CMetricsEndpoint&) = delete;
  CMetricsEndpoint& operator=(const CMetricsEndpoint&) = delete;

  CExporterState& m_state;
  std::unique_ptr<CServer> m_pServer;
  std::string m_strUrl;
};

}  // namespace swexport
