#include "exporter/Endpoint.h"

#include <unistd.h>

#include <boost/asio/ssl/context.hpp>

#include <utility>

#include "exporter/BasicAuth.h"
#include "exporter/Listener.h"
#include "exporter/OpenMetrics.h"
#include "exporter/Server.h"
#include "exporter/Tls.h"
#include "prometheus/text_serializer.h"

namespace swexport {

namespace {

constexpr const char* kTextType = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char* kOpenMetricsType =
    "application/openmetrics-text; version=1.0.0; charset=utf-8";

// The series in the format the scraper prefers by its Accept header, as
// Prometheus asks: OpenMetrics when it weighs that above the text format.
void Series(const std::vector<prometheus::MetricFamily>& lFamilies, const HttpRequest& request,
            HttpAnswer& answer) {
  const bool bOpenMetrics = AcceptQuality(request.strAccept, "application/openmetrics-text") >
                            AcceptQuality(request.strAccept, "text/plain");
  answer.lHeaders.emplace_back("Content-Type", bOpenMetrics ? kOpenMetricsType : kTextType);
  answer.strBody =
      bOpenMetrics ? OpenMetricsText(lFamilies) : prometheus::TextSerializer().Serialize(lFamilies);
}

// A page for a person who opens the endpoint's address in a browser.
void LandingPage(const HttpRequest&, HttpAnswer& answer) {
  answer.lHeaders.emplace_back("Content-Type", "text/html; charset=utf-8");
  answer.strBody =
      "<!DOCTYPE html>\n<html><head><title>SysWatch exporter</title></head>\n"
      "<body><h1>SysWatch exporter</h1><p><a href=\"/metrics\">Metrics</a></p></body></html>\n";
}

}  // namespace

CMetricsEndpoint::CMetricsEndpoint(CExporterState& state) : m_state(state) {}

CMetricsEndpoint::~CMetricsEndpoint() = default;

bool CMetricsEndpoint::Start(const EndpointOptions& options, std::string& strError) {
  const bool bTls = options.webConfig.tls.has_value();
  std::unique_ptr<boost::asio::ssl::context> pTls;
  if (bTls) {
    pTls = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    if (!ConfigureTls(pTls->native_handle(), *options.webConfig.tls, strError)) return false;
  }
  int nFd = -1;
  if (!OpenListener(options.address, nFd, strError)) return false;
  ListenAddress bound = options.address;
  bound.nPort = BoundPort(nFd);
  std::unique_ptr<CBasicAuth> pAuth;
  if (!options.webConfig.mapUsers.empty())
    pAuth = std::make_unique<CBasicAuth>(options.webConfig.mapUsers);
  CHttpPaths paths;
  paths.Add("/", LandingPage);
  paths.Add("/metrics", [this, ePerThread = options.ePerThread](const HttpRequest& request,
                                                                HttpAnswer& answer) {
    Series(MakeFamilies(m_state.Take(), ePerThread), request, answer);
  });
  m_pServer = std::make_unique<CServer>(nFd, IsIpv6(options.address), std::move(pTls),
                                        std::move(pAuth), std::move(paths), options.limits);
  m_strUrl = std::string(bTls ? "https://" : "http://") + HostPort(bound) + "/metrics";
  return true;
}

std::string CMetricsEndpoint::Url() const { return m_strUrl; }

}  // namespace swexport
