/*
 * Speaks HTTP/1.1 to a server under test over plain TCP or TLS, with blocking calls, and makes a
 * self-signed certificate for the TLS case. The constructor sets m_bConnected only after its last
 * step has succeeded, and Send and Read return false without it. Received bytes collect in
 * m_strIn, from which Read cuts one answer at a time, so several requests may be sent before their
 * answers are read in order.
 */
#include "tests/exporter/Client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace swexport {
namespace testclient {

namespace {

// A colon selects IPv6, as no dotted IPv4 address has one. inet_pton takes numeric addresses only,
// so a name such as "localhost" gives false.
bool SocketAddress(const std::string& strHost, unsigned short nPort, sockaddr_storage& storage,
                   socklen_t& nSize) {
  storage = sockaddr_storage{};
  if (strHost.find(':') != std::string::npos) {
    auto& sa = reinterpret_cast<sockaddr_in6&>(storage);
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(nPort);
    nSize = sizeof sa;
    return inet_pton(AF_INET6, strHost.c_str(), &sa.sin6_addr) == 1;
  }
  auto& sa = reinterpret_cast<sockaddr_in&>(storage);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(nPort);
  nSize = sizeof sa;
  return inet_pton(AF_INET, strHost.c_str(), &sa.sin_addr) == 1;
}

std::string Lower(std::string str) {
  for (char& c : str) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return str;
}

}  // namespace

CClient::CClient(unsigned short nPort, const std::string& strFrom, bool bTls,
                 const std::string& strHost) {
  sockaddr_storage to, from;
  socklen_t nTo = 0, nFrom = 0;
  if (!SocketAddress(strHost, nPort, to, nTo)) return;
  m_nFd = socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_nFd < 0) return;
  const timeval wait{30, 0};
  setsockopt(m_nFd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  setsockopt(m_nFd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  // A small window, so that a client that stops reading soon holds the
  // server's writes up.
  const int nWindow = 16384;
  setsockopt(m_nFd, SOL_SOCKET, SO_RCVBUF, &nWindow, sizeof nWindow);
  // Port 0 lets the kernel choose the client's port, so only the source address is fixed.
  if (!strFrom.empty() && (!SocketAddress(strFrom, 0, from, nFrom) ||
                           bind(m_nFd, reinterpret_cast<sockaddr*>(&from), nFrom) != 0))
    return;
  if (connect(m_nFd, reinterpret_cast<sockaddr*>(&to), nTo) != 0) return;
  if (bTls) {
    m_pCtx = SSL_CTX_new(TLS_client_method());
    m_pSsl = m_pCtx ? SSL_new(m_pCtx) : nullptr;
    // An OpenSSL client context does not check the server's certificate by default, so a
    // self-signed one completes the handshake.
    if (!m_pSsl || SSL_set_fd(m_pSsl, m_nFd) != 1 || SSL_connect(m_pSsl) != 1) return;
  }
  m_bConnected = true;
}

// SSL_set_fd does not hand over the socket, so it is closed here in the TLS case too.
CClient::~CClient() {
  if (m_pSsl) SSL_free(m_pSsl);
  if (m_pCtx) SSL_CTX_free(m_pCtx);
  if (m_nFd >= 0) close(m_nFd);
}

bool CClient::Send(const std::string& strBytes) {
  if (!m_bConnected) return false;
  // SSL_write must not be called with no bytes, so an empty string counts as sent. Without partial
  // writes enabled, it reports success only once everything is written.
  if (m_pSsl)
    return strBytes.empty() ||
           SSL_write(m_pSsl, strBytes.data(), static_cast<int>(strBytes.size())) ==
               static_cast<int>(strBytes.size());
  return send(m_nFd, strBytes.data(), strBytes.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(strBytes.size());
}

bool CClient::Fill() {
  char buf[16384];
  const int n = m_pSsl ? SSL_read(m_pSsl, buf, sizeof buf)
                       : static_cast<int>(recv(m_nFd, buf, sizeof buf, 0));
  if (n <= 0) return false;
  m_strIn.append(buf, static_cast<size_t>(n));
  return true;
}

bool CClient::Read(Answer& answer, bool bHead) {
  answer = Answer();
  size_t nEnd;
  while ((nEnd = m_strIn.find("\r\n\r\n")) == std::string::npos)
    if (!m_bConnected || !Fill()) return false;
  // Keeps the last field's CRLF, so that each line found below ends in one. For "HTTP/1.1 200 OK"
  // followed by "A: b", nEnd is 21 and the head 23 bytes: the loop starts at 17, finds the line
  // end at 21 and stops at 23.
  const std::string strHead = m_strIn.substr(0, nEnd + 2);
  m_strIn.erase(0, nEnd + 4);
  if (sscanf(strHead.c_str(), "HTTP/1.1 %d", &answer.nStatus) != 1) return false;
  for (size_t nAt = strHead.find("\r\n") + 2; nAt < strHead.size();) {
    const size_t nLineEnd = strHead.find("\r\n", nAt);
    const std::string strLine = strHead.substr(nAt, nLineEnd - nAt);
    const size_t nColon = strLine.find(':');
    if (nColon != std::string::npos)
      answer.mapFields[Lower(strLine.substr(0, nColon))] =
          strLine.substr(strLine.find_first_not_of(' ', nColon + 1));
    nAt = nLineEnd + 2;
  }
  // A HEAD answer may state the length of a body it does not carry, and waiting for that body
  // would run into the timeout. A missing field reads as an empty string and gives 0.
  const size_t nLength =
      bHead ? 0 : std::strtoul(answer.mapFields["content-length"].c_str(), nullptr, 10);
  while (m_strIn.size() < nLength)
    if (!Fill()) return false;
  answer.strBody = m_strIn.substr(0, nLength);
  // What follows the body belongs to the next answer and stays for the next Read.
  m_strIn.erase(0, nLength);
  return true;
}

bool CClient::ClosedByServer() {
  if (!m_bConnected) return true;
  // Polled, not read: a client that never reads must not make the server's
  // writes go on. At most 300 polls of 100 ms.
  pollfd poll_fd{m_nFd, POLLRDHUP, 0};
  for (int i = 0; i < 300; ++i)
    if (poll(&poll_fd, 1, 100) > 0 && (poll_fd.revents & (POLLRDHUP | POLLHUP | POLLERR)))
      return true;
  return false;
}

Answer Ask(unsigned short nPort, const std::string& strRequest, bool bTls,
           const std::string& strHost) {
  CClient client(nPort, "", bTls, strHost);
  Answer answer;
  // The rfind from position 0 is a starts-with test.
  if (client.Send(strRequest)) client.Read(answer, strRequest.rfind("HEAD ", 0) == 0);
  return answer;
}

bool WriteCertificate(const std::string& strCertFile, const std::string& strKeyFile) {
  EVP_PKEY* pKey = EVP_EC_gen("P-256");
  X509* pCert = X509_new();
  bool bDone = false;
  if (pKey && pCert) {
    ASN1_INTEGER_set(X509_get_serialNumber(pCert), 1);
    X509_gmtime_adj(X509_getm_notBefore(pCert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(pCert), 86400);
    X509_set_pubkey(pCert, pKey);
    X509_NAME* pName = X509_get_subject_name(pCert);
    X509_NAME_add_entry_by_txt(pName, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(pCert, pName);
    FILE* pCertOut = fopen(strCertFile.c_str(), "w");
    FILE* pKeyOut = fopen(strKeyFile.c_str(), "w");
    // Signed after the last field is set, because the signature covers them all.
    bDone = X509_sign(pCert, pKey, EVP_sha256()) > 0 && pCertOut && pKeyOut &&
            PEM_write_X509(pCertOut, pCert) == 1 &&
            PEM_write_PrivateKey(pKeyOut, pKey, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (pCertOut) fclose(pCertOut);
    if (pKeyOut) fclose(pKeyOut);
  }
  X509_free(pCert);
  EVP_PKEY_free(pKey);
  return bDone;
}

}  // namespace testclient
}  // namespace swexport
