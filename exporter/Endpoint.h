// Serves the exporter's series at /metrics over HTTP, or HTTPS with basic
// auth as a web configuration says (the server: Server.h). A scrape reads
// the state's last snapshot: it never asks the module and never waits for it.
#pragma once

#include <memory>
#include <string>

#include "exporter/Families.h"
#include "exporter/ListenAddress.h"
#include "exporter/ProfileSource.h"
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
  // With a source (not owned; it outlives the endpoint), profiles of threads
  // are served at /debug/pprof/profile as well.
  IProfileSource* pProfiles = nullptr;
};

// The most seconds, and the default, of one profile at /debug/pprof/profile.
constexpr unsigned int kMaxProfileSeconds = 30;
constexpr unsigned int kDefaultProfileSeconds = 10;

// The thread and seconds of a query "seconds=S&tid=T" (in any order; seconds
// may be left out); false with one line when it does not read so.
bool ParseProfileQuery(const std::string& strQuery, long& nTid, unsigned int& nSeconds,
                       std::string& strError);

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
