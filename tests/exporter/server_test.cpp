// The endpoint's server on the loopback: what each request gets, keep-alive,
// TLS beside plain HTTP, IPv6, and clients that hold connections, trickle or
// never read while a scrape is answered.
#include <crypt.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "exporter/Endpoint.h"
#include "exporter/HttpAnswer.h"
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

// Each field in strFields must bring its own CRLF, because the last CRLF added here is the empty
// line that ends the head.
std::string Get(const std::string& strPath, const std::string& strFields = "") {
  return "GET " + strPath + " HTTP/1.1\r\nHost: x\r\n" + strFields + "\r\n";
}

// An endpoint on a port of its own, its state's sleep ratio 5.
class ServerTest : public testing::Test {
 protected:
  // Port 0 lets the kernel choose a free port, which is then read back from the URL. Limits, users
  // and TLS must be in m_options before this call, as Start is given them here.
  void Serve(const std::string& strHost = "127.0.0.1") {
    m_options.address = {strHost, 0};
    m_state.OnSleepRatio(5);
    std::string strError;
    ASSERT_TRUE(m_endpoint.Start(m_options, strError)) << strError;
    m_nPort = PortOf(m_endpoint.Url());
  }
  // The line breaks on both sides make this match a whole line, so a value of 50 or a line with a
  // timestamp would not pass. Both text formats are held to the same line.
  static bool IsScrape(const Answer& answer) {
    return answer.nStatus == 200 &&
           answer.strBody.find("\nsyswatch_sleep_ratio 5\n") != std::string::npos;
  }

  // The endpoint is built from m_state, so m_state has to be declared first. Members are destroyed
  // in reverse order, so the endpoint goes before the state.
  CExporterState m_state{1};
  EndpointOptions m_options;
  CMetricsEndpoint m_endpoint{m_state};
  unsigned short m_nPort = 0;
};

// What Prometheus 2 sends.
const std::string kPrometheusAccept =
    "application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;"
    "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1";

TEST(HttpAnswerTest, WeighsWhatTheClientAccepts) {
  const struct {
    std::string strAccept;
    const char* pszType;
    double dQuality;
  } kTypes[] = {
      {kPrometheusAccept, "application/openmetrics-text", 1},
      {kPrometheusAccept, "text/plain", 0.5},
      {kPrometheusAccept, "text/html", 0.1},
      {"text/*;q=0.3, */*;q=0.9", "text/plain", 0.3},  // the most specific range decides
      {"TEXT/Plain ; Q=0.7", "text/plain", 0.7},
      {"text/plain;q=abc", "text/plain", 0},
      {"application/json", "text/plain", 0},
      {"", "text/plain", 0},
  };
  for (const auto& c : kTypes)
    EXPECT_DOUBLE_EQ(AcceptQuality(c.strAccept, c.pszType), c.dQuality)
        << c.strAccept << " " << c.pszType;
  // A coding named outright outweighs the star, so "gzip;q=0, *" refuses gzip although the star
  // would allow it. An empty field allows no compression.
  const struct {
    const char* pszAcceptEncoding;
    bool bGzip;
  } kEncodings[] = {{"gzip", true},      {"deflate, GZIP;q=0.5", true},
                    {"*", true},         {"gzip;q=0, *", false},
                    {"identity", false}, {"", false},
                    {"x-gzip", true},    {"*;q=0", false}};
  for (const auto& c : kEncodings)
    EXPECT_EQ(AcceptsGzip(c.pszAcceptEncoding), c.bGzip) << c.pszAcceptEncoding;
}

TEST_F(ServerTest, AnswersEachRequestAsScrapersExpect) {
  Serve();
  const struct {
    const char* pszWhat;
    std::string strRequest;
    int nStatus;
    const char* pszField;  // lower case; empty: none
    // Looked for as a part of the field, so a row may give the whole value or just the piece that
    // matters.
    const char* pszValue;  // what it holds
  } kCases[] = {
      {"scrape", Get("/metrics"), 200, "content-type", "text/plain; version=0.0.4; charset=utf-8"},
      {"a query", Get("/metrics?name[]=x"), 200, "content-type", "version=0.0.4"},
      {"gzip", Get("/metrics", "Accept-Encoding: gzip, deflate\r\n"), 200, "content-encoding",
       "gzip"},
      {"gzip refused", Get("/metrics", "Accept-Encoding: gzip;q=0, *\r\n"), 200, "vary",
       "Accept-Encoding"},
      {"landing page", Get("/"), 200, "content-type", "text/html"},
      {"Prometheus", Get("/metrics", "Accept: " + kPrometheusAccept + "\r\n"), 200, "content-type",
       "application/openmetrics-text; version=1.0.0; charset=utf-8"},
      {"text preferred", Get("/metrics", "Accept: application/openmetrics-text;q=0.2,*/*\r\n"), 200,
       "content-type", "text/plain; version=0.0.4"},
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
    // Error answers must carry a Date too, even the 400 for bytes that are not HTTP.
    EXPECT_FALSE(answer.mapFields["date"].empty()) << c.pszWhat;
    if (*c.pszField) {
      EXPECT_NE(answer.mapFields[c.pszField].find(c.pszValue), std::string::npos)
          << c.pszWhat << ": " << c.pszField << ": " << answer.mapFields[c.pszField];
    }
    // A refused request must not let any metric slip out in its error page.
    if (c.nStatus != 200) {
      EXPECT_EQ(answer.strBody.find("syswatch_"), std::string::npos) << c.pszWhat;
    }
  }
  const Answer scrape = Ask(m_nPort, Get("/metrics"));
  EXPECT_TRUE(IsScrape(scrape)) << scrape.strBody;
  const Answer open = Ask(m_nPort, Get("/metrics", "Accept: " + kPrometheusAccept + "\r\n"));
  EXPECT_TRUE(IsScrape(open)) << open.strBody;
  EXPECT_NE(open.strBody.find("\nsyswatch_passes_total "), std::string::npos) << open.strBody;
  EXPECT_NE(open.strBody.find("# TYPE syswatch_passes counter\n"), std::string::npos);
  // Six is the length of "# EOF" with its line break. Nothing may follow it.
  EXPECT_EQ(open.strBody.substr(open.strBody.size() - 6), "# EOF\n");
  // HEAD: the length a GET's body would have, no body (else the next answer
  // on the connection would not read).
  CClient client(m_nPort);
  Answer head, next;
  // Both requests leave in one Send, so this also checks that the second is kept and answered
  // after the first.
  ASSERT_TRUE(client.Send("HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n" + Get("/metrics")));
  ASSERT_TRUE(client.Read(head, true) && client.Read(next));
  EXPECT_EQ(head.nStatus, 200);
  // A real scrape is longer than 1000 bytes, so a length of 0, true of the empty body, would fail.
  EXPECT_GT(std::stoul(head.mapFields["content-length"]), 1000u);
  EXPECT_TRUE(IsScrape(next)) << next.strBody.substr(0, 100);
}

// The second of the three requests gets a 404, which must not end the connection. Only the
// client's own "Connection: close" does, and then after a full answer.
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
  // Start is called here and not through Serve, since a machine without IPv6 should skip the test
  // and not fail it.
  m_options.address = {"::1", 0};
  std::string strError;
  if (!m_endpoint.Start(m_options, strError)) GTEST_SKIP() << "no IPv6 loopback: " << strError;
  // rfind with position 0 can match at the start alone, so this checks a prefix. The host must
  // stand in brackets to keep its colons apart from the port's.
  EXPECT_EQ(m_endpoint.Url().rfind("http://[::1]:", 0), 0u) << m_endpoint.Url();
  m_state.OnSleepRatio(5);
  EXPECT_TRUE(IsScrape(Ask(PortOf(m_endpoint.Url()), Get("/metrics"), false, "::1")));
}

// Connections that say nothing, trickle or never read, from other
// addresses: at the limits the new connection closes the oldest that waits
// for its head, so a scrape is answered; past the deadline each is cut off.
TEST_F(ServerTest, HeldConnectionsKeepNoScrapeWaiting) {
  // Two addresses with four connections each reach both limits at once: four per address and eight
  // in all.
  m_options.limits.nConnections = 8;
  m_options.limits.nPerAddress = 4;
  m_options.limits.head = std::chrono::minutes(10);  // only the limits free them here
  Serve();
  std::vector<std::unique_ptr<CClient>> held;
  // On Linux the whole 127 block is loopback, so a client can come from these addresses without
  // any setup.
  for (const char* pszFrom : {"127.0.0.2", "127.0.0.3"})
    for (int i = 0; i < 4; ++i) {
      // The order in held is the order of age: 0 to 3 come from the first address, 4 to 7 from the
      // second. The checks below rely on it.
      held.push_back(std::make_unique<CClient>(m_nPort, pszFrom));
      ASSERT_TRUE(held.back()->Connected());
      held.back()->Send(i % 2 ? "GET /metrics HTTP/1.1\r\n" : "");  // half a head, or nothing
    }
  // A fifth from one address closes that address's oldest.
  CClient fifth(m_nPort, "127.0.0.2");
  ASSERT_TRUE(fifth.Connected());
  // The fifth would make five from its address and nine in all. Closing held[0] brings both back
  // to their limits, and held[1] becomes the oldest.
  EXPECT_TRUE(held[0]->ClosedByServer());
  // A scrape from elsewhere closes the oldest of all.
  EXPECT_TRUE(IsScrape(Ask(m_nPort, Get("/metrics"))));
  EXPECT_TRUE(held[1]->ClosedByServer());
}

TEST_F(ServerTest, CutsOffClientsThatTrickleOrNeverRead) {
  // Short deadlines, set before Serve, let the test see each cut-off without a long wait.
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
    // A send can still succeed just after the server has closed, so a failure may come some bytes
    // late or not at all. The check after the loop accepts either sign.
    bCutOff = !trickling.Send(strHead.substr(i, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(bCutOff || trickling.ClosedByServer());
  EXPECT_TRUE(silent.ClosedByServer());
  // Asks for many answers and reads none: cut off once its window is full.
  CClient reading(m_nPort, "127.0.0.3");
  std::string strMany;
  for (int i = 0; i < 10000; ++i) strMany += Get("/metrics");  // more than buffers hold
  // The result is not checked, because the server may close while the requests are still being
  // sent. At more than 1000 bytes an answer, 10000 of them come to over 10 MB.
  reading.Send(strMany);
  EXPECT_TRUE(reading.ClosedByServer());
  EXPECT_TRUE(IsScrape(Ask(m_nPort, Get("/metrics"))));
}

// Encodes the pair in base64 and returns a complete field with its CRLF, ready for Get. The scheme
// is a parameter so that tests can vary its case or send a wrong one.
std::string BasicAuth(const std::string& strScheme, const std::string& strUserPassword) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string strOut;
  for (size_t i = 0; i < strUserPassword.size(); i += 3) {
    // Each group of three bytes fills 24 bits from the top. The cast to unsigned char keeps a byte
    // above 127 from being sign-extended over the others.
    unsigned long n = static_cast<unsigned char>(strUserPassword[i]) << 16;
    if (i + 1 < strUserPassword.size())
      n |= static_cast<unsigned char>(strUserPassword[i + 1]) << 8;
    if (i + 2 < strUserPassword.size()) n |= static_cast<unsigned char>(strUserPassword[i + 2]);
    // Takes six bits at a time, at shifts 18, 12, 6 and 0. A group with one byte left gives two
    // digits and "==", one with two bytes gives three digits and "=": "nobody:x" has 8 bytes, so
    // its last group ends in a single "=".
    for (size_t j = 0; j < 4; ++j)
      strOut +=
          i + j <= strUserPassword.size() + (j == 0) ? kDigits[(n >> (18 - 6 * j)) & 63] : '=';
  }
  return "Authorization: " + strScheme + " " + strOut + "\r\n";
}

// Clients sending wrong passwords, each check a bcrypt, while a scraper
// whose password matched before is served from what was remembered.
TEST_F(ServerTest, WrongPasswordsKeepNoScrapeWaiting) {
  char szSalt[CRYPT_GENSALT_OUTPUT_SIZE];
  // Cost 8 means 2^8 rounds of bcrypt, enough to make each check real work yet keep the test
  // short. With no random bytes passed in, the library gets its own.
  ASSERT_TRUE(crypt_gensalt_rn("$2b$", 8, nullptr, 0, szSalt, sizeof szSalt));
  // crypt_r needs this zeroed before its first use, and the hash it returns lies inside it.
  crypt_data data{};
  m_options.webConfig.mapUsers["scraper"] = crypt_r("s3cret", szSalt, &data);
  Serve();
  const std::string strGood = Get("/metrics", BasicAuth("basic", "scraper:s3cret"));
  EXPECT_EQ(Ask(m_nPort, Get("/metrics")).nStatus, 401);
  // The right name and password under another scheme must still be refused.
  EXPECT_EQ(Ask(m_nPort, Get("/metrics", BasicAuth("Bearer", "scraper:s3cret"))).nStatus, 401);
  // This scrape has to succeed before the threads start, so that the password is already
  // remembered when they load the server.
  EXPECT_TRUE(IsScrape(Ask(m_nPort, strGood)));  // the scheme in any case
  std::vector<std::thread> attackers;
  attackers.reserve(8);
  // Eight threads add to these counters at once, hence atomics.
  std::atomic<int> nRefused{0}, nOther{0};
  for (int i = 0; i < 8; ++i)
    attackers.emplace_back([&, i] {
      // These clients share one address that differs from the scraper's, so limits per address
      // fall on them and not on the scraper.
      CClient client(m_nPort, "127.0.0.2");
      // Half use a known name with a wrong password, half a name that does not exist. Both must be
      // refused.
      const std::string strWrong =
          Get("/metrics", BasicAuth("Basic", (i % 2 ? "scraper:wrong" : "nobody:x")));
      Answer answer;
      // A lost connection ends the loop early, and the sum below then falls short of 80. A 503
      // counts as a refusal too, since the server may be too busy to check.
      for (int j = 0; j < 10 && client.Send(strWrong) && client.Read(answer); ++j)
        ++(answer.nStatus == 401 || answer.nStatus == 503 ? nRefused : nOther);
    });
  CClient scraper(m_nPort);
  for (int i = 0; i < 20; ++i) {
    Answer answer;
    ASSERT_TRUE(scraper.Send(strGood) && scraper.Read(answer)) << i;
    EXPECT_TRUE(IsScrape(answer)) << i;
  }
  // The threads use the counters and the fixture by reference, so they must end before the counts
  // are read and before this function returns.
  for (std::thread& attacker : attackers) attacker.join();
  // Eight clients with ten requests each: every one was answered, and none was let in.
  EXPECT_EQ(nRefused, 80);
  EXPECT_EQ(nOther, 0);
}

// TLS and plain HTTP on the TLS port.
class ServerTlsTest : public ServerTest {
 protected:
  // Runs before the test body, so the certificate files exist and the options name them by the
  // time Serve starts the endpoint.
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
  // The refusal has to come back as plain HTTP, as this client does not speak TLS and could not
  // read it otherwise.
  const Answer plain = Ask(m_nPort, Get("/metrics"));
  EXPECT_EQ(plain.nStatus, 400);
  EXPECT_NE(plain.strBody.find("HTTP request to an HTTPS server"), std::string::npos)
      << plain.strBody;
  // Two requests over one TLS connection show that keep-alive works there as well.
  CClient kept(m_nPort, "", true);
  for (int i = 0; i < 2; ++i) {
    Answer answer;
    ASSERT_TRUE(kept.Send(Get("/metrics")) && kept.Read(answer)) << i;
    EXPECT_TRUE(IsScrape(answer)) << i;
  }
}

}  // namespace
}  // namespace swexport
