// The exporter's state, web configuration and endpoint, on the loopback.
#include <arpa/inet.h>
#include <crypt.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "exporter/Endpoint.h"
#include "openssl/ssl.h"
#include "tests/exporter/Client.h"
#include "tests/testhost/TempFolder.h"

namespace swexport {
namespace {

// Checks how addresses are parsed, how the state counts and ages what it is told, how a web
// configuration is read, and how an endpoint starts and answers. The serving test binds port 0,
// reads the chosen port back from the endpoint's URL and sends raw bytes through Ask; the other
// endpoint tests expect Start to refuse and look for a phrase in its error. ConfigFolder gives the
// file-based tests a temporary folder, under one alias for the configuration and one for TLS.
// Messages are matched by fragment, so their wording may grow around it.
TEST(ListenAddressTest, HostAndPort) {
  // A missing host means loopback, not every interface: ":9464" gives 127.0.0.1. The brackets of
  // an IPv6 address do not reach strHost, so "[::1]:9464" gives "::1" and 9464. Ports 0 and 65535
  // are the accepted ends of the range.
  const struct {
    const char* pszText;
    const char* pszHost;
    unsigned short nPort;
  } kGood[] = {{":9464", "127.0.0.1", 9464},   {"127.0.0.1:9464", "127.0.0.1", 9464},
               {"0.0.0.0:80", "0.0.0.0", 80},  {"10.1.2.3:0", "10.1.2.3", 0},
               {":65535", "127.0.0.1", 65535}, {"[::1]:9464", "::1", 9464},
               {"[::]:80", "::", 80},          {"[2001:db8::7]:0", "2001:db8::7", 0}};
  for (const auto& c : kGood) {
    ListenAddress address;
    std::string strError;
    ASSERT_TRUE(ParseListenAddress(c.pszText, address, strError)) << c.pszText << strError;
    EXPECT_EQ(address.strHost, c.pszHost);
    EXPECT_EQ(address.nPort, c.nPort);
  }
  // The port must be plain digits: a sign, a space or trailing text refuses it. Its value alone
  // does not decide either: "000009464" is 9464 with zeros in front and is still refused. Host
  // names, short IPv4 forms, IPv6 without brackets, IPv4 within them and zone ids are refused too.
  for (const char* psz : {"",
                          "9464",
                          ":",
                          "127.0.0.1:",
                          "127.0.0.1:65536",
                          "127.0.0.1:-1",
                          "127.0.0.1: 9464",
                          "127.0.0.1:9464x",
                          "127.0.0.1:+80",
                          "localhost:9464",
                          "1.2.3:9464",
                          "::1:9464",
                          "127.0.0.1:000009464",
                          "[::1]",
                          "[::1:9464",
                          "::1]:9464",
                          "[]:9464",
                          "[127.0.0.1]:9464",
                          "[fe80::1%lo]:9464",
                          "[::1]x:9464",
                          ":::9464"}) {
    // Declared anew for each text, so that an error left by an earlier one cannot satisfy the
    // check for a reason.
    ListenAddress address;
    std::string strError;
    EXPECT_FALSE(ParseListenAddress(psz, address, strError)) << psz;
    EXPECT_NE(strError, "") << psz;
    EXPECT_EQ(strError.find('\n'), std::string::npos);
  }
}

TEST(ExporterStateTest, CountsChangesAndNoticesAndAgesTheTable) {
  CExporterState state(1);
  // Only a value that differs from the one before counts: 1 to 5, 5 to 8 and 8 to 4 make three
  // changes, and the leading 1 adds none to a state built with 1.
  for (unsigned int nRatio : {1u, 5u, 5u, 8u, 8u, 4u}) state.OnSleepRatio(nRatio);
  // One enter text and two slow exits give the counts 1, 2 and 0; "other" adds to none of them.
  for (const char* psz : {"Enter sleep ratio adjust !!!", "Exit sleep ratio adjust slow !!!",
                          "other", "Exit sleep ratio adjust slow !!!"})
    state.OnLogText(psz);
  // The times are passed in, so the age is exact without sleeping: taken 2500 ms after the answer,
  // it is 2.5 s.
  const Clock::time_point at = Clock::now();
  TableAnswer table;
  table.eStatus = TableAnswer::Status::Table;
  table.nBusiestTid = 7;
  state.OnTable(table, at);
  Snapshot snapshot = state.Take(at + std::chrono::milliseconds(2500));
  EXPECT_EQ(snapshot.nSleepRatio, 4u);
  EXPECT_EQ(snapshot.nRatioChanges, 3u);
  EXPECT_EQ(snapshot.nNotices[0], 1u);
  EXPECT_EQ(snapshot.nNotices[1], 2u);
  EXPECT_EQ(snapshot.nNotices[2], 0u);
  ASSERT_TRUE(snapshot.table);
  EXPECT_DOUBLE_EQ(snapshot.dTableAgeSeconds, 2.5);
  EXPECT_EQ(snapshot.table->nBusiestTid, 7);
  // A time before the answer's gives age 0, not -1.
  EXPECT_DOUBLE_EQ(state.Take(at - std::chrono::seconds(1)).dTableAgeSeconds, 0);
}

// Hashes with a fresh salt; the null argument lets libcrypt draw its random bytes from the system.
// Cost 4 is bcrypt's lowest and keeps the tests quick. crypt_r's result points into data, so it
// must be copied into the returned string before data goes out of scope.
std::string BcryptHash(const char* pszPassword) {
  char szSalt[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_TRUE(crypt_gensalt_rn("$2b$", 4, nullptr, 0, szSalt, sizeof szSalt));
  crypt_data data{};
  return crypt_r(pszPassword, szSalt, &data);
}

TEST(WebConfigTest, BcryptMatchesOnlyItsPassword) {
  const std::string strHash = BcryptHash("s3cret");
  EXPECT_TRUE(BcryptMatches("s3cret", strHash));
  // The last wrong password holds a NUL after "s3cret", 8 bytes in all. crypt functions take C
  // strings and would stop at the NUL and match, so the length has to be respected before hashing.
  for (const std::string& strWrong : {std::string(), std::string("s3cre"), std::string("s3cret "),
                                      std::string("S3cret"), std::string("s3cret\0x", 8)})
    EXPECT_FALSE(BcryptMatches(strWrong, strHash)) << strWrong;
  // The $6$ prefix is SHA-512 crypt: a string of another scheme is no match, whatever the
  // password.
  EXPECT_FALSE(BcryptMatches("s3cret", "$6$salt$notbcrypt"));
}

// A folder of its own for each test, removed after it.
class ConfigFolder : public testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so nothing is written to "/" + name
  // when the folder could not be made.
  void SetUp() override { ASSERT_FALSE(m_folder.Path().empty()); }
  // Replaces what an earlier call wrote under the same name, which the tables of cases rely on.
  // The stream is a temporary and closes at the end of its statement, so the text is in the file
  // before the path is returned.
  std::string File(const std::string& strName, const std::string& strText) {
    std::string strPath = m_strDir + "/" + strName;
    std::ofstream(strPath) << strText;
    return strPath;
  }
  std::string Folder(const std::string& strName) {
    std::string strPath = m_strDir + "/" + strName;
    mkdir(strPath.c_str(), 0700);
    return strPath;
  }

  testhost::CTempFolder m_folder{"exporter_test"};
  // Must stay declared after m_folder: members are initialised in the order of declaration, and
  // this one reads the other's path.
  const std::string m_strDir = m_folder.Path();
};

using WebConfigFileTest = ConfigFolder;

TEST_F(WebConfigFileTest, ReadsTlsAndUsersRelativeToItsFolder) {
  // ReadWebConfig does not look at what the PEM files hold: "x" is enough here. Their contents are
  // judged when an endpoint starts.
  File("cert.pem", "x");
  File("key.pem", "x");
  const std::string strHash = BcryptHash("pw");
  WebConfig config;
  std::string strError;
  // The certificate is named relative to the folder of web.yml and the key by its full path, so
  // both ways of finding a file are tried. Turning http2 off is an accepted setting.
  ASSERT_TRUE(ReadWebConfig(File("web.yml",
                                 "tls_server_config:\n  cert_file: cert.pem\n"
                                 "  key_file: " +
                                     m_strDir +
                                     "/key.pem\n"
                                     "  min_version: TLS13\n"
                                     "basic_auth_users:\n  alice: '" +
                                     strHash +
                                     "'\n"
                                     "http_server_config:\n  http2: false\n"),
                            config, strError))
      << strError;
  ASSERT_TRUE(config.tls);
  EXPECT_EQ(config.tls->strCertFile, m_strDir + "/cert.pem");
  EXPECT_EQ(config.tls->strKeyFile, m_strDir + "/key.pem");
  EXPECT_EQ(config.tls->nMinVersion, TLS1_3_VERSION);
  // The file gives no client_auth_type, so this is the default.
  EXPECT_EQ(config.tls->eClientAuth, ClientAuth::NoClientCert);
  EXPECT_EQ(config.mapUsers.at("alice"), strHash);

  // Reads into the same config on purpose: an empty file is valid, and must clear the TLS settings
  // and users of the read before.
  ASSERT_TRUE(ReadWebConfig(File("empty.yml", ""), config, strError)) << strError;
  EXPECT_FALSE(config.tls);
  EXPECT_TRUE(config.mapUsers.empty());
}

TEST_F(WebConfigFileTest, RefusesWhatCannotBeUsed) {
  File("cert.pem", "x");
  File("key.pem", "x");
  Folder("folder.pem");
  // Nothing ever opens this FIFO for writing, so an ordinary blocking open for reading would hang.
  // The reader has to recognise the file's type first.
  ASSERT_EQ(mkfifo((m_strDir + "/fifo.pem").c_str(), 0600), 0);
  // A valid TLS section that the cases extend by one bad line; their two-space indent keeps that
  // line inside the section.
  const std::string kTls = "tls_server_config:\n  cert_file: cert.pem\n  key_file: key.pem\n";
  // pszSays is a fragment of the expected error. The bcrypt rows alter a real hash of 60
  // characters: substr(0, 59) is one short, and substr(7) drops "$2b$04$" so that another cost can
  // stand in front. Cost 99 is beyond bcrypt's range; 15 and 31 are within it but above the 14
  // allowed here.
  const struct {
    const char* pszWhat;
    std::string strText;
    const char* pszSays;
  } kCases[] = {
      {"not YAML", "tls_server_config: [cert_file\n", "does not parse"},
      {"a list", "- a\n- b\n", "not a mapping"},
      {"unknown key", "tls_server_config: {}\nextra: 1\n", "key 'extra' is not supported"},
      {"unknown TLS key", kTls + "  cipher_suites: [TLS_AES_128_GCM_SHA256]\n",
       "key 'cipher_suites' is not supported"},
      {"HTTP headers", "http_server_config:\n  headers:\n    X: y\n", "key 'headers'"},
      {"no key", "tls_server_config:\n  cert_file: cert.pem\n",
       "needs both cert_file and key_file"},
      {"missing key", "tls_server_config:\n  cert_file: cert.pem\n  key_file: nokey.pem\n",
       "key_file '"},
      {"key is a folder", "tls_server_config:\n  cert_file: cert.pem\n  key_file: folder.pem\n",
       "cannot be read"},
      {"verify without CA", kTls + "  client_auth_type: RequireAndVerifyClientCert\n",
       "needs client_ca_file"},
      {"unknown auth type", kTls + "  client_auth_type: Maybe\n", "unknown client_auth_type"},
      {"unknown version", kTls + "  min_version: SSL3\n", "unknown TLS version"},
      {"max below min", kTls + "  min_version: TLS13\n  max_version: TLS12\n", "older"},
      {"sha512crypt", "basic_auth_users:\n  bob: '$6$salt$abcdefghijklmnop'\n", "not a bcrypt"},
      {"clear text", "basic_auth_users:\n  bob: secret\n", "not a bcrypt"},
      {"a cut hash", "basic_auth_users:\n  bob: '" + BcryptHash("x").substr(0, 59) + "'\n",
       "not a bcrypt"},
      {"bad cost", "basic_auth_users:\n  bob: '$2b$99$" + BcryptHash("x").substr(7) + "'\n",
       "not a bcrypt"},
      {"users a list", "basic_auth_users:\n  - bob\n", "not a mapping"},
      {"too costly", "basic_auth_users:\n  bob: '$2b$15$" + BcryptHash("x").substr(7) + "'\n",
       "has cost 15, more than 14"},
      {"costliest", "basic_auth_users:\n  bob: '$2y$31$" + BcryptHash("x").substr(7) + "'\n",
       "has cost 31"},
      {"key is a FIFO", "tls_server_config:\n  cert_file: cert.pem\n  key_file: fifo.pem\n",
       "fifo.pem' cannot be read: it is a FIFO, not a regular file"},
      {"cert is a device", "tls_server_config:\n  cert_file: /dev/zero\n  key_file: key.pem\n",
       "it is a device"},
  };
  for (const auto& c : kCases) {
    WebConfig config;
    std::string strError;
    EXPECT_FALSE(ReadWebConfig(File("web.yml", c.strText), config, strError)) << c.pszWhat;
    EXPECT_NE(strError.find(c.pszSays), std::string::npos) << c.pszWhat << ": " << strError;
    EXPECT_EQ(strError.find('\n'), std::string::npos) << c.pszWhat;
  }
  WebConfig config;
  std::string strError;
  EXPECT_FALSE(ReadWebConfig(m_strDir + "/none.yml", config, strError));
  EXPECT_NE(strError.find("cannot be read"), std::string::npos) << strError;
  // The configuration file itself gets the same check of its type as the files it names.
  EXPECT_FALSE(ReadWebConfig(m_strDir + "/fifo.pem", config, strError));  // at once
  EXPECT_NE(strError.find("it is a FIFO"), std::string::npos) << strError;
}

// One request, as bytes, on a fresh connection; the whole answer.
std::string Ask(unsigned short nPort, const std::string& strRequest) {
  const int nFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(nPort);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string strAnswer;
  // Without a connection the answer stays empty.
  if (connect(nFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    // The server may close early on a bad request; without MSG_NOSIGNAL, writing to that
    // connection could raise SIGPIPE and end the whole test program.
    send(nFd, strRequest.data(), strRequest.size(), MSG_NOSIGNAL);
    // Closes only the sending side: the server sees the end of a request that never finishes,
    // while the answer can still be read.
    shutdown(nFd, SHUT_WR);
    char buf[4096];
    // Reads until the server closes (0) or an error (-1), and keeps what came before either.
    for (ssize_t n; (n = recv(nFd, buf, sizeof buf, 0)) > 0;) strAnswer.append(buf, n);
  }
  close(nFd);
  return strAnswer;
}

unsigned short PortOf(const std::string& strUrl) {
  return static_cast<unsigned short>(std::stoi(strUrl.substr(strUrl.rfind(':') + 1)));
}

// HTTP/1.1 keeps connections open by default; asking for close lets Ask, which reads to the end,
// return.
const std::string kScrape = "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

TEST(EndpointTest, ServesTheStateAndSurvivesBadRequests) {
  CExporterState state(1);
  CMetricsEndpoint endpoint(state);
  EndpointOptions options;
  // Port 0 lets the kernel pick a free port, so the test cannot collide with one in use.
  options.address = {"127.0.0.1", 0};
  std::string strError;
  ASSERT_TRUE(endpoint.Start(options, strError)) << strError;
  ASSERT_EQ(endpoint.Url().rfind("http://127.0.0.1:", 0), 0u) << endpoint.Url();
  const unsigned short nPort = PortOf(endpoint.Url());
  // Set after Start: a scrape must show the state as it is then, not as it was when the endpoint
  // started.
  state.OnSleepRatio(5);
  std::string strAnswer = Ask(nPort, kScrape);
  EXPECT_EQ(strAnswer.rfind("HTTP/1.1 200", 0), 0u) << strAnswer;
  // The newline in front ties the match to a sample line, since the HELP and TYPE lines also
  // contain the name.
  EXPECT_NE(strAnswer.find("\nsyswatch_sleep_ratio 5\n"), std::string::npos) << strAnswer;

  // A wrong method, a wrong path, a path with "..", the first bytes of a TLS handshake, a header
  // of 100000 bytes, a header without its end, and bare newlines. Only the absence of series is
  // asked for, not a certain status.
  const std::string kBad[] = {
      "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc",
      "GET /other HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /metrics/../etc/passwd HTTP/1.1\r\n\r\n",
      "\x16\x03\x01garbage\r\n\r\n",
      "GET /metrics HTTP/1.1\r\nX: " + std::string(100000, 'a') + "\r\n\r\n",
      "GET /metrics HTTP/1.1\r\n",  // never ends (the peer closes its side)
      std::string(1000, '\n'),
  };
  for (const std::string& strBad : kBad) {
    strAnswer = Ask(nPort, strBad);
    EXPECT_EQ(strAnswer.find("syswatch_"), std::string::npos) << strBad.substr(0, 40);
  }
  // The same endpoint must still serve after all of them.
  strAnswer = Ask(nPort, kScrape);
  EXPECT_NE(strAnswer.find("\nsyswatch_sleep_ratio 5\n"), std::string::npos) << strAnswer;
}

TEST(EndpointTest, SaysWhyItCannotListen) {
  // Occupies a port for the first case: sin_port is 0, so the kernel chooses, and getsockname
  // tells which one it was.
  const int nFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(nFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(nFd, 1), 0);
  socklen_t nLen = sizeof sa;
  getsockname(nFd, reinterpret_cast<sockaddr*>(&sa), &nLen);
  // The second address belongs to a range reserved for documentation, so no interface should carry
  // it.
  const struct {
    ListenAddress address;
    const char* pszSays;
  } kCases[] = {{{"127.0.0.1", ntohs(sa.sin_port)}, "the port is in use"},
                {{"192.0.2.1", 9464}, "the address is not on this machine"}};  // TEST-NET-1
  for (const auto& c : kCases) {
    CExporterState state(1);
    CMetricsEndpoint endpoint(state);
    EndpointOptions options;
    options.address = c.address;
    std::string strError;
    EXPECT_FALSE(endpoint.Start(options, strError));
    EXPECT_NE(strError.find(c.pszSays), std::string::npos) << strError;
  }
  // Closed only after the loop, because the port has to stay taken while Start is tried.
  close(nFd);
}

// A port below the kernel's first unprivileged one, tried as a user without
// the privilege (a child that drops root, when run as root).
TEST(EndpointTest, SaysWhenThePortNeedsPrivilege) {
  std::ifstream file("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  int nStart = 1024;
  // When the file cannot be opened, nothing is extracted and nStart keeps 1024, the kernel's
  // default.
  file >> nStart;
  // The test tries port 1, which needs privilege only when the first unprivileged port is 2 or
  // higher.
  if (nStart < 2) GTEST_SKIP() << "every port is unprivileged here";
  if (geteuid() != 0) {
    CExporterState state(1);
    CMetricsEndpoint endpoint(state);
    EndpointOptions options;
    options.address = {"127.0.0.1", 1};
    std::string strError;
    EXPECT_FALSE(endpoint.Start(options, strError));
    EXPECT_NE(strError.find("no permission"), std::string::npos) << strError;
    return;
  }
  // Root may bind port 1, and this process could not get root back after dropping it. So a child
  // drops it and reports by exit status: 0 for the expected refusal, 1 for anything else, 2 when
  // root could not be dropped.
  const pid_t nChild = fork();
  ASSERT_GE(nChild, 0);
  if (nChild == 0) {
    // The group goes first: once setuid has given up root, setgid would be refused.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    CExporterState state(1);
    CMetricsEndpoint endpoint(state);
    EndpointOptions options;
    options.address = {"127.0.0.1", 1};
    std::string strError;
    // _exit skips the exit handlers and stdio buffers inherited from the parent, so test output is
    // not written twice.
    _exit(!endpoint.Start(options, strError) && strError.find("no permission") != std::string::npos
              ? 0
              : 1);
  }
  int nStatus = 0;
  ASSERT_EQ(waitpid(nChild, &nStatus, 0), nChild);
  // The exit status means something only after a normal exit; a child ended by a signal fails here
  // too.
  EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << nStatus;
}

using EndpointTlsTest = ConfigFolder;

// Returns the whole file, or an empty string when it cannot be opened.
std::string Text(const std::string& strPath) {
  std::ifstream file(strPath);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Files that are there but cannot serve TLS are named before anything listens.
TEST_F(EndpointTlsTest, NamesTheFileThatCannotBeUsed) {
  ASSERT_TRUE(testclient::WriteCertificate(m_strDir + "/a.crt", m_strDir + "/a.key"));
  // A second, independent pair, whose key is well formed but belongs to another certificate.
  ASSERT_TRUE(testclient::WriteCertificate(m_strDir + "/b.crt", m_strDir + "/b.key"));
  const std::string strCert = Text(m_strDir + "/a.crt"), strKey = Text(m_strDir + "/a.key");
  const struct {
    const char* pszWhat;
    std::string strCert;
    std::string strKey;
    const char* pszSays;
  } kCases[] = {
      {"no certificate", "not a certificate", strKey, "cert_file '"},
      {"a key for a certificate", strKey, strKey, "holds no PEM certificate"},
      {"no key", strCert, "x", "holds no unencrypted PEM private key"},
      {"another's key", strCert, Text(m_strDir + "/b.key"), "does not match cert_file"},
  };
  for (const auto& c : kCases) {
    CExporterState state(1);
    CMetricsEndpoint endpoint(state);
    EndpointOptions options;
    options.address = {"127.0.0.1", 0};
    // The options are filled by hand, without ReadWebConfig, so it is Start that must find the
    // fault in the files' contents.
    options.webConfig.tls.emplace();
    options.webConfig.tls->strCertFile = File("cert.pem", c.strCert);
    options.webConfig.tls->strKeyFile = File("key.pem", c.strKey);
    options.webConfig.tls->nMinVersion = TLS1_2_VERSION;
    std::string strError;
    EXPECT_FALSE(endpoint.Start(options, strError)) << c.pszWhat;
    EXPECT_NE(strError.find(c.pszSays), std::string::npos) << c.pszWhat << ": " << strError;
    EXPECT_EQ(strError.find('\n'), std::string::npos) << c.pszWhat;
  }
}

}  // namespace
}  // namespace swexport
