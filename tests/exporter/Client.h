// Clients of the endpoint for its tests: a plain or TLS connection on the
// loopback from a chosen source address (127.0.0.N, so that per-address
// limits can be tried), whose every wait is bounded; and a self-signed
// certificate to serve TLS with.
#pragma once

#include <openssl/ssl.h>

#include <map>
#include <memory>
#include <string>

namespace swexport {
namespace testclient {

// One HTTP answer as read back: status, fields by lower-case name, body.
struct Answer {
  int nStatus = 0;
  std::map<std::string, std::string> mapFields;
  std::string strBody;
};

class CClient {
 public:
  // Connects to nPort at strHost ("127.0.0.1", "::1") from strFrom (empty:
  // any); over TLS (not verified) when bTls. Connected() says whether it worked.
  CClient(unsigned short nPort, const std::string& strFrom = "", bool bTls = false,
          const std::string& strHost = "127.0.0.1");
  ~CClient();

  bool Connected() const { return m_bConnected; }
  bool Send(const std::string& strBytes);
  // The next answer on the connection (without a body for a HEAD: bHead);
  // false when the connection ended or 30 s passed first.
  bool Read(Answer& answer, bool bHead = false);
  // Whether the server closes (or has closed) the connection within 30 s;
  // reads nothing.
  bool ClosedByServer();

 private:
  CClient(const CClient&) = delete;
  CClient& operator=(const CClient&) = delete;
  bool Fill();  // reads more into m_strIn; false at the end or after 30 s

  int m_nFd = -1;
  SSL_CTX* m_pCtx = nullptr;
  SSL* m_pSsl = nullptr;
  bool m_bConnected = false;
  std::string m_strIn;
};

// One request on a fresh connection; the answer (status 0 when none came).
Answer Ask(unsigned short nPort, const std::string& strRequest, bool bTls = false,
           const std::string& strHost = "127.0.0.1");

// Writes a self-signed certificate and its key (EC P-256) as PEM files.
bool WriteCertificate(const std::string& strCertFile, const std::string& strKeyFile);

}  // namespace testclient
}  // namespace swexport
