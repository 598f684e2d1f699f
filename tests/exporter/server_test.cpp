// The endpoint's server on the loopback: what each request gets, keep-alive,
// TLS beside plain HTTP, IPv6, and clients that hold connections, trickle or
// never read while a scrape is answered.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "exporter/Endpoint.h"
#include "tests/exporter/Client.h"
#include "tests/testhost/TempFolder.h"

namespace swexport {
namespace {

using testclient::Answer;
using testclient::Ask;
using testclient::CClient;

unsigned short PortOf(const std::string& strUrl) {
  return static_cast<unsigned short>(std::stoi(strUrl.substr(strUrl.rfind(':') + 1)));
}

std::string Get(const std::string& strPath, const std::string& strFields = "") {
  return "GET " + strPath + " HTTP/1.1\r\nHost: x\r\n" + strFields + "\r\n";
}

// An endpoint on a port of its own, its state's sleep ratio 5.
class ServerTest : public testing::Test {
 protected:
  void Serve(const std::string& strHost = "127.0.0.1") {
    m_options.address = {strHost, 0};
    m_state.OnSleepRatio(5);
    std::string strError;
    ASSERT_TRUE(m_endpoint.Start(m_options, strError)) << strError;
    m_nPort = PortOf(m_endpoint.Url());
  }
  static bool IsScrape(const Answer& answer) {
    return answer.nStatus == 200 &&
           answer.strBody.find("\nsyswatch_sleep_ratio 5\n") != std::string::npos;
  }

  CExporterState m_state{1};
  EndpointOptions m_options;
  CMetricsEndpoint m_endpoint{m_state};
  unsigned short m_nPort = 0;
};

TEST_F(ServerTest, AnswersEachRequestAsScrapersExpect) {
  Serve();
  const struct {
    const char* pszWhat;
    std::string strRequest;
    int nStatus;
    const char* pszField;  // lower case; empty: none
    const char* pszValue;  // what it holds
  } kCases[] = {
      {"scrape", Get("/metrics"), 200, "content-type", "text/plain; version=0.0.4; charset=utf-8"},
      {"a query", Get("/metrics?name[]=x"), 200, "content-type", "version=0.0.4"},
      {"gzip", Get("/metrics", "Accept-Encoding: gzip, deflate\r\n"), 200, "content-encoding",
       "gzip"},
      {"gzip refused", Get("/metrics", "Accept-Encoding: gzip;q=0, *\r\n"), 200, "vary",
       "Accept-Encoding"},
      {"landing page", Get("/"), 200, "content-type", "text/html"},
      {"POST", "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 405, "allow",
       "GET, HEAD"},
      {"DELETE", "DELETE /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 405, "allow", "GET, HEAD"},
      {"a longer path", Get("/metricsx"), 404, "", ""},
      {"another case", Get("/METRICS"), 404, "", ""},
      {"a slash after", Get("/metrics/"), 404, "", ""},
      {"a path beneath", Get("/metrics/../etc/passwd"), 404, "", ""},
      {"no HTTP", "\x16\x03\x01garbage\r\n\r\n", 400, "connection", "close"},
      {"a head too long", Get("/metrics", "X: " + std::string(100000, 'a') + "\r\n"), 400, "", ""},
      {"bad version", "GET /metrics HTTP/7.5\r\n\r\n", 400, "", ""},
  };
  for (const auto& c : kCases) {
    Answer answer = Ask(m_nPort, c.strRequest);
    EXPECT_EQ(answer.nStatus, c.nStatus) << c.pszWhat;
    EXPECT_FALSE(answer.mapFields["date"].empty()) << c.pszWhat;
    if (*c.pszField) {
      EXPECT_NE(answer.mapFields[c.pszField].find(c.pszValue), std::string::npos)
          << c.pszWhat << ": " << c.pszField << ": " << answer.mapFields[c.pszField];
    }
    if (c.nStatus != 200) {
      EXPECT_EQ(answer.strBody.find("syswatch_"), std::string::npos) << c.pszWhat;
    }
  }
  const Answer scrape = Ask(m_nPort, Get("/metrics"));
  EXPECT_TRUE(IsScrape(scrape)) << scrape.strBody;
  Answer head = Ask(m_nPort, "HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(head.nStatus, 200);
  EXPECT_EQ(head.mapFields["content-length"], std::to_string(scrape.strBody.size()));
}

TEST_F(ServerTest, KeepsTheConnectionForTheNextRequest) {
  Serve();
  CClient client(m_nPort);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.Send(Get(i == 1 ? "/nothing" : "/metrics"))) << i;
    Answer answer;
    ASSERT_TRUE(client.Read(answer)) << i;
    EXPECT_EQ(answer.nStatus, i == 1 ? 404 : 200) << i;
    EXPECT_NE(answer.mapFields["connection"], "close") << i;
  }
  ASSERT_TRUE(client.Send(Get("/metrics", "Connection: close\r\n")));
  Answer answer;
  ASSERT_TRUE(client.Read(answer));
  EXPECT_TRUE(IsScrape(answer));
  EXPECT_TRUE(client.ClosedByServer());
}

TEST_F(ServerTest, ServesIpv6) {
  m_options.address = {"::1", 0};
  std::string strError;
  if (!m_endpoint.Start(m_options, strError)) GTEST_SKIP() << "no IPv6 loopback: " << strError;
  EXPECT_EQ(m_endpoint.Url().rfind("http://[::1]:", 0), 0u) << m_endpoint.Url();
  m_state.OnSleepRatio(5);
  EXPECT_TRUE(IsScrape(Ask(PortOf(m_endpoint.Url()), Get("/metrics"), false, "::1")));
}

// Connections that say nothing, trickle or never read, from other
// addresses: at the limits the new connection closes the oldest that waits
// for its head, so a scrape is answered; past the deadline each is cut off.
TEST_F(ServerTest, HeldConnectionsKeepNoScrapeWaiting) {
  m_options.limits.nConnections = 8;
  m_options.limits.nPerAddress = 4;
  m_options.limits.head = std::chrono::minutes(10);  // only the limits free them here
  Serve();
  std::vector<std::unique_ptr<CClient>> held;
  for (const char* pszFrom : {"127.0.0.2", "127.0.0.3"})
    for (int i = 0; i < 4; ++i) {
      held.push_back(std::make_unique<CClient>(m_nPort, pszFrom));
      ASSERT_TRUE(held.back()->Connected());
      held.back()->Send(i % 2 ? "GET /metrics HTTP/1.1\r\n" : "");  // half a head, or nothing
    }
  // A fifth from one address closes that address's oldest.
  CClient fifth(m_nPort, "127.0.0.2");
  ASSERT_TRUE(fifth.Connected());
  EXPECT_TRUE(held[0]->ClosedByServer());
  // A scrape from elsewhere closes the oldest of all.
  EXPECT_TRUE(IsScrape(Ask(m_nPort, Get("/metrics"))));
  EXPECT_TRUE(held[1]->ClosedByServer());
}

TEST_F(ServerTest, CutsOffClientsThatTrickleOrNeverRead) {
  m_options.limits.head = std::chrono::milliseconds(300);
  m_options.limits.write = std::chrono::milliseconds(300);
  Serve();
  CClient silent(m_nPort, "127.0.0.2");
  CClient trickling(m_nPort, "127.0.0.2");
  ASSERT_TRUE(silent.Connected() && trickling.Connected());
  // A byte every 50 ms would take 5 s for this head: cut off before.
  const std::string strHead = Get("/metrics", "X: " + std::string(64, 'a') + "\r\n");
  bool bCutOff = false;
  for (size_t i = 0; i < strHead.size() && !bCutOff; ++i) {
    bCutOff = !trickling.Send(strHead.substr(i, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(bCutOff || trickling.ClosedByServer());
  EXPECT_TRUE(silent.ClosedByServer());
  // Asks for many answers and reads none: cut off once its window is full.
  CClient reading(m_nPort, "127.0.0.3");
  std::string strMany;
  for (int i = 0; i < 10000; ++i) strMany += Get("/metrics");  // more than buffers hold
  reading.Send(strMany);
  EXPECT_TRUE(reading.ClosedByServer());
  EXPECT_TRUE(IsScrape(Ask(m_nPort, Get("/metrics"))));
}

// TLS and plain HTTP on the TLS port.
class ServerTlsTest : public ServerTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m_folder.Path().empty());
    TlsConfig tls;
    tls.strCertFile = m_folder.Path() / "cert.pem";
    tls.strKeyFile = m_folder.Path() / "key.pem";
    tls.nMinVersion = TLS1_2_VERSION;
    ASSERT_TRUE(testclient::WriteCertificate(tls.strCertFile, tls.strKeyFile));
    m_options.webConfig.tls = tls;
  }
  testhost::CTempFolder m_folder{"server_test"};
};

TEST_F(ServerTlsTest, ServesTlsAndTellsPlainHttpWhy) {
  Serve();
  EXPECT_EQ(m_endpoint.Url().rfind("https://127.0.0.1:", 0), 0u) << m_endpoint.Url();
  EXPECT_TRUE(IsScrape(Ask(m_nPort, Get("/metrics"), true)));
  const Answer plain = Ask(m_nPort, Get("/metrics"));
  EXPECT_EQ(plain.nStatus, 400);
  EXPECT_NE(plain.strBody.find("HTTP request to an HTTPS server"), std::string::npos)
      << plain.strBody;
  CClient kept(m_nPort, "", true);
  for (int i = 0; i < 2; ++i) {
    Answer answer;
    ASSERT_TRUE(kept.Send(Get("/metrics")) && kept.Read(answer)) << i;
    EXPECT_TRUE(IsScrape(answer)) << i;
  }
}

}  // namespace
}  // namespace swexport
