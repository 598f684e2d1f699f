/*
 * Puts the exporter's HTTP endpoint together and holds the handlers of its paths. Start prepares
 * the TLS context, the listening socket, the user check and the table of paths, in that order, and
 * hands them to the server; a step that reports failure returns before a server exists. From then
 * on a request for /metrics takes a snapshot from the state, turns it into families and writes
 * them in the format chosen by the Accept header. A profile request has its query parsed before
 * the profile source is asked.
 */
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

// A decimal number from 1 to nMax, digits only.
bool ReadDecimal(const std::string& strText, unsigned long nMax, unsigned long& nValue) {
  // Twelve digits at most keep the sum below far within a 64-bit unsigned long. Leading zeros
  // pass: "007" reads as 7.
  if (strText.empty() || strText.size() > 12) return false;
  nValue = 0;
  for (const char c : strText) {
    if (c < '0' || c > '9') return false;
    nValue = nValue * 10 + static_cast<unsigned long>(c - '0');
  }
  return nValue >= 1 && nValue <= nMax;
}

// /debug/pprof/profile: the thread's profile, or why there is none.
void Profile(IProfileSource& source, const HttpRequest& request, HttpAnswer& answer) {
  const size_t nQuery = request.strTarget.find('?');
  long nTid = 0;
  unsigned int nSeconds = kDefaultProfileSeconds;
  std::string strError;
  if (!ParseProfileQuery(nQuery == std::string::npos ? "" : request.strTarget.substr(nQuery + 1),
                         nTid, nSeconds, strError)) {
    answer = PlainAnswer(400, strError);
    return;
  }
  bool bBusy = false;
  if (!source.Profile(nTid, nSeconds, answer.strBody, strError, bBusy)) {
    // PlainAnswer replaces the whole answer, so nothing the source may have put in the body is
    // sent along with the refusal.
    answer = PlainAnswer(bBusy ? 503 : 400, strError);
    return;
  }
  // Keeps CHttpPaths::Answer from compressing the body again and from adding a Content-Encoding
  // header.
  answer.bCompressed = true;
  answer.lHeaders.emplace_back("Content-Type", "application/octet-stream");
  answer.lHeaders.emplace_back("Content-Disposition", "attachment; filename=\"profile\"");
}

}  // namespace

// Walks the pairs between the '&' signs: in "seconds=5&tid=42" the first ends at 9, the second at
// the text's end, 16, and nAt = 17 stops the loop. nSeconds is written only when seconds= is
// there, so the caller sets the default beforehand. Of a repeated name the last value counts.
bool ParseProfileQuery(const std::string& strQuery, long& nTid, unsigned int& nSeconds,
                       std::string& strError) {
  bool bTid = false;
  size_t nAt = 0;
  while (nAt <= strQuery.size()) {
    size_t nEnd = strQuery.find('&', nAt);
    if (nEnd == std::string::npos) nEnd = strQuery.size();
    const std::string strPair = strQuery.substr(nAt, nEnd - nAt);
    nAt = nEnd + 1;
    // An empty query or a stray '&' at either end is no error in itself.
    if (strPair.empty()) continue;
    const size_t nEq = strPair.find('=');
    const std::string strName = strPair.substr(0, nEq);
    // A name without '=' gets an empty value, which ReadDecimal refuses.
    const std::string strValue = nEq == std::string::npos ? "" : strPair.substr(nEq + 1);
    unsigned long nValue = 0;
    if (strName == "seconds") {
      if (!ReadDecimal(strValue, kMaxProfileSeconds, nValue)) {
        strError = "seconds= takes a whole number of seconds from 1 to " +
                   std::to_string(kMaxProfileSeconds);
        return false;
      }
      nSeconds = static_cast<unsigned int>(nValue);
    } else if (strName == "tid") {
      if (!ReadDecimal(strValue, 4194304, nValue)) {
        strError = "tid= takes a thread id of this process";
        return false;
      }
      nTid = static_cast<long>(nValue);
      bTid = true;
    } else {
      strError = "the query takes seconds= and tid= only";
      return false;
    }
  }
  if (!bTid) strError = "tid= is needed: the thread to profile";
  return bTid;
}

CMetricsEndpoint::CMetricsEndpoint(CExporterState& state) : m_state(state) {}

// Defined here, where Server.h has made CServer a complete type, as the unique_ptr needs to delete
// it.
CMetricsEndpoint::~CMetricsEndpoint() = default;

bool CMetricsEndpoint::Start(const EndpointOptions& options, std::string& strError) {
  const bool bTls = options.webConfig.tls.has_value();
  std::unique_ptr<boost::asio::ssl::context> pTls;
  // TLS comes before the listener, so unusable TLS files fail the start without a port having been
  // opened.
  if (bTls) {
    pTls = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    if (!ConfigureTls(pTls->native_handle(), *options.webConfig.tls, strError)) return false;
  }
  int nFd = -1;
  if (!OpenListener(options.address, nFd, strError)) return false;
  ListenAddress bound = options.address;
  // With port 0 the system picks one; the URL must name that port, not the 0 asked for.
  bound.nPort = BoundPort(nFd);
  std::unique_ptr<CBasicAuth> pAuth;
  if (!options.webConfig.mapUsers.empty())
    pAuth = std::make_unique<CBasicAuth>(options.webConfig.mapUsers);
  CHttpPaths paths;
  paths.Add("/", LandingPage);
  // ePerThread is copied into the handler because options need not outlive Start, while requests
  // come later.
  paths.Add("/metrics", [this, ePerThread = options.ePerThread](const HttpRequest& request,
                                                                HttpAnswer& answer) {
    Series(MakeFamilies(m_state.Take(), ePerThread), request, answer);
  });
  // Without a source the path is not added, and a request for it gets the 404 of any unknown path.
  if (options.pProfiles != nullptr) {
    paths.Add(
        "/debug/pprof/profile",
        [pSource = options.pProfiles](const HttpRequest& request, HttpAnswer& answer) {
          Profile(*pSource, request, answer);
        },
        true);
  }
  m_pServer = std::make_unique<CServer>(nFd, IsIpv6(options.address), std::move(pTls),
                                        std::move(pAuth), std::move(paths), options.limits);
  m_strUrl = std::string(bTls ? "https://" : "http://") + HostPort(bound) + "/metrics";
  return true;
}

std::string CMetricsEndpoint::Url() const { return m_strUrl; }

}  // namespace swexport
