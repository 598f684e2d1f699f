// Serves the exporter's series at /metrics over HTTP, or HTTPS with basic
// auth as a web configuration says, through prometheus-cpp's exposer (and
// the civetweb server under it). A scrape reads the state's last snapshot:
// it never asks the module and never waits for it.
#pragma once

#include <memory>
#include <string>

#include "exporter/Families.h"
#include "exporter/State.h"
#include "exporter/WebConfig.h"

namespace prometheus {
class Exposer;
}

namespace swexport {

// Where to listen: a numeric IPv4 address and a port (0: one the system picks).
struct ListenAddress {
  std::string strHost;
  unsigned short nPort = 0;
};

// "HOST:PORT" or ":PORT"; without a host part the loopback only (127.0.0.1):
// the wildcard 0.0.0.0 must be asked for. False, with a line saying why, when
// strText is not such an address: bad usage.
bool ParseListenAddress(const std::string& strText, ListenAddress& address, std::string& strError);

struct EndpointOptions {
  ListenAddress address;
  WebConfig webConfig;  // as ReadWebConfig read it; empty: plain HTTP, no users
  PerThread ePerThread = PerThread::All;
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
  class CCollectable;

  CExporterState& m_state;
  std::shared_ptr<CCollectable> m_pCollectable;
  std::unique_ptr<prometheus::Exposer> m_pExposer;
  std::string m_strUrl;
};

}  // namespace swexport
