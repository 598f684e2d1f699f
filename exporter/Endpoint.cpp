#include "exporter/Endpoint.h"

#include <CivetServer.h>
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <new>

#include "hostsvc/ErrnoText.h"
#include "prometheus/collectable.h"
#include "prometheus/exposer.h"

namespace swexport {

namespace {

// Connections served at once, each by a thread of its own: a client that
// sends or reads slowly, or says nothing, holds one for at most the request
// timeout, then the server drops it. Others wait in the queue meanwhile, so a
// scrape behind N such connections waits at most N / 8 times 3 s.
constexpr const char* kServerThreads = "8";
constexpr const char* kRequestTimeoutMs = "3000";

bool ParsePort(const std::string& strText, unsigned short& nPort) {
  if (strText.empty() || strText.size() > 5) return false;
  unsigned long n = 0;
  for (char c : strText) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n > 65535) return false;
  nPort = static_cast<unsigned short>(n);
  return true;
}

// Binds the address once, so that what would stop the server has its own
// words: civetweb only says that it failed.
bool CheckBind(const ListenAddress& address, std::string& strError) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(address.nPort);
  inet_pton(AF_INET, address.strHost.c_str(), &sa.sin_addr);
  const int nFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (nFd < 0) {
    strError = std::string("cannot make a socket: ") + hostsvc::ErrnoText(errno);
    return false;
  }
  const int nOne = 1;  // as the server binds
  setsockopt(nFd, SOL_SOCKET, SO_REUSEADDR, &nOne, sizeof nOne);
  const bool bBound = bind(nFd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
  const int nErrno = errno;
  close(nFd);
  if (bBound) return true;
  const std::string strWhere = address.strHost + ":" + std::to_string(address.nPort);
  switch (nErrno) {
    case EADDRINUSE: strError = "cannot listen on " + strWhere + ": the port is in use"; break;
    case EACCES: strError = "cannot listen on " + strWhere + ": no permission for that port"; break;
    case EADDRNOTAVAIL:
      strError = "cannot listen on " + strWhere + ": the address is not on this machine";
      break;
    default: strError = "cannot listen on " + strWhere + ": " + hostsvc::ErrnoText(nErrno);
  }
  return false;
}

std::string OpenSslError() {
  const unsigned long nError = ERR_get_error();
  ERR_clear_error();
  char szText[256];
  ERR_error_string_n(nError, szText, sizeof szText);
  return szText;
}

int AcceptAnyCertificate(int, X509_STORE_CTX*) { return 1; }
int NoPassphrase(char*, int, int, void*) { return 0; }  // never asks on a terminal

using SslCtx = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

bool SetClientAuth(SSL_CTX* pCtx, const TlsConfig& tls, std::string& strError) {
  if (!tls.strClientCaFile.empty()) {
    STACK_OF(X509_NAME)* pNames = SSL_load_client_CA_file(tls.strClientCaFile.c_str());
    if (SSL_CTX_load_verify_locations(pCtx, tls.strClientCaFile.c_str(), nullptr) != 1 || !pNames) {
      if (pNames) sk_X509_NAME_pop_free(pNames, X509_NAME_free);
      strError = "client_ca_file '" + tls.strClientCaFile +
                 "' holds no PEM certificate: " + OpenSslError();
      return false;
    }
    SSL_CTX_set_client_CA_list(pCtx, pNames);
  }
  switch (tls.eClientAuth) {
    case ClientAuth::NoClientCert: SSL_CTX_set_verify(pCtx, SSL_VERIFY_NONE, nullptr); break;
    case ClientAuth::RequestClientCert:
      SSL_CTX_set_verify(pCtx, SSL_VERIFY_PEER, AcceptAnyCertificate);
      break;
    case ClientAuth::RequireAnyClientCert:
      SSL_CTX_set_verify(pCtx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                         AcceptAnyCertificate);
      break;
    case ClientAuth::VerifyClientCertIfGiven:
      SSL_CTX_set_verify(pCtx, SSL_VERIFY_PEER, nullptr);
      break;
    case ClientAuth::RequireAndVerifyClientCert:
      SSL_CTX_set_verify(pCtx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      break;
  }
  return true;
}

// The TLS context the server is to use, made here so that a file that
// cannot be used is named.
SslCtx MakeSslCtx(const TlsConfig& tls, std::string& strError) {
  SslCtx pCtx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!pCtx) {
    strError = "cannot make a TLS context: " + OpenSslError();
    return SslCtx(nullptr, SSL_CTX_free);
  }
  SSL_CTX_set_default_passwd_cb(pCtx.get(), NoPassphrase);
  SSL_CTX_set_min_proto_version(pCtx.get(), tls.nMinVersion);
  SSL_CTX_set_max_proto_version(pCtx.get(), tls.nMaxVersion);
  if (SSL_CTX_use_certificate_chain_file(pCtx.get(), tls.strCertFile.c_str()) != 1)
    strError = "cert_file '" + tls.strCertFile + "' holds no PEM certificate: " + OpenSslError();
  else if (SSL_CTX_use_PrivateKey_file(pCtx.get(), tls.strKeyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    strError =
        "key_file '" + tls.strKeyFile + "' holds no unencrypted PEM private key: " + OpenSslError();
  else if (SSL_CTX_check_private_key(pCtx.get()) != 1)
    strError =
        "key_file '" + tls.strKeyFile + "' does not match cert_file '" + tls.strCertFile + "'";
  else if (SetClientAuth(pCtx.get(), tls, strError))
    return pCtx;
  return SslCtx(nullptr, SSL_CTX_free);
}

// The server asks for its TLS context while it starts, on the thread that
// starts it: Start leaves the context here for it.
thread_local SSL_CTX* t_pPendingCtx = nullptr;

int HandOverSslCtx(void** ppCtx, void*) {
  if (*ppCtx) return 0;  // the server is done with it and frees it
  if (!t_pPendingCtx) return -1;
  *ppCtx = t_pPendingCtx;
  t_pPendingCtx = nullptr;
  return 1;
}

// Loads, once, the stand-ins that Debian's civetweb is to find when it loads
// OpenSSL by the names "libssl.so" and "libcrypto.so" (CivetwebSsl.cpp says
// why): from the folder "syswatch" beside this library (as installed) or
// that folder itself (as built). Why TLS cannot be served, or empty.
const std::string& OpenSslForCivetweb() {
  static const std::string strWhy = [] {
    Dl_info info;
    if (!dladdr(reinterpret_cast<void*>(&HandOverSslCtx), &info) || !info.dli_fname)
      return std::string("cannot find the exporter's own folder");
    std::string strDir = info.dli_fname;
    strDir.erase(strDir.rfind('/') + 1);
    for (const auto& [pszFile, pszName] :
         {std::pair{"libsyswatch-civetweb-crypto.so", "libcrypto.so"},
          {"libsyswatch-civetweb-ssl.so", "libssl.so"}}) {
      void* pHandle = nullptr;
      for (const char* pszSub : {"syswatch/", ""})
        if ((pHandle = dlopen((strDir + pszSub + pszFile).c_str(), RTLD_NOW | RTLD_LOCAL))) break;
      if (!pHandle) return std::string("cannot load ") + pszFile + ": " + dlerror();
      // The name civetweb asks for must find the stand-in, not a real library
      // that this process loaded by that name before.
      if (dlopen(pszName, RTLD_NOW | RTLD_NOLOAD) != pHandle)
        return std::string("this process has loaded another ") + pszName +
               ", which Debian's civetweb cannot use for TLS";
    }
    return std::string();
  }();
  return strWhy;
}

// Basic-auth users; a password that matched once is remembered by its
// SHA-256, so that a scrape every few seconds does not cost a bcrypt.
class CUsers {
 public:
  explicit CUsers(std::map<std::string, std::string> mapUsers) : m_mapUsers(std::move(mapUsers)) {}

  bool Check(const std::string& strUser, const std::string& strPassword) {
    auto it = m_mapUsers.find(strUser);
    if (it == m_mapUsers.end()) return false;
    const std::string strDigest = Digest(strUser, strPassword);
    {
      hostsvc::CMutexLock lock(&m_mutex);
      auto known = m_mapMatched.find(strUser);
      if (known != m_mapMatched.end() && known->second == strDigest) return true;
    }
    if (!BcryptMatches(strPassword, it->second)) return false;
    hostsvc::CMutexLock lock(&m_mutex);
    m_mapMatched[strUser] = strDigest;
    return true;
  }

 private:
  static std::string Digest(const std::string& strUser, const std::string& strPassword) {
    const std::string strBoth = strUser + '\0' + strPassword;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int nSize = 0;
    EVP_Digest(strBoth.data(), strBoth.size(), digest, &nSize, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<const char*>(digest), nSize);
  }

  const std::map<std::string, std::string> m_mapUsers;
  hostsvc::CMutex m_mutex;  // held only to look up or store
  std::map<std::string, std::string> m_mapMatched SYSWATCH_GUARDED_BY(m_mutex);
};

}  // namespace

bool ParseListenAddress(const std::string& strText, ListenAddress& address, std::string& strError) {
  const size_t nColon = strText.rfind(':');
  in_addr addr;
  if (nColon == std::string::npos || !ParsePort(strText.substr(nColon + 1), address.nPort)) {
    strError = "'" + strText + "' is not ADDRESS:PORT (a port from 0 to 65535)";
    return false;
  }
  address.strHost = nColon == 0 ? "127.0.0.1" : strText.substr(0, nColon);
  if (address.strHost.front() == '[') {
    strError = "'" + strText + "': IPv6 addresses are not supported (Debian's civetweb has none)";
    return false;
  }
  if (inet_pton(AF_INET, address.strHost.c_str(), &addr) != 1) {
    strError = "'" + strText + "': '" + address.strHost + "' is not a numeric IPv4 address";
    return false;
  }
  return true;
}

class CMetricsEndpoint::CCollectable : public prometheus::Collectable {
 public:
  CCollectable(CExporterState& state, PerThread ePerThread)
      : m_state(state), m_ePerThread(ePerThread) {}
  std::vector<prometheus::MetricFamily> Collect() const override {
    return MakeFamilies(m_state.Take(), m_ePerThread);
  }

 private:
  CExporterState& m_state;
  const PerThread m_ePerThread;
};

CMetricsEndpoint::CMetricsEndpoint(CExporterState& state) : m_state(state) {}

CMetricsEndpoint::~CMetricsEndpoint() = default;

bool CMetricsEndpoint::Start(const EndpointOptions& options, std::string& strError) {
  if (!CheckBind(options.address, strError)) return false;
  const bool bTls = options.webConfig.tls.has_value();
  SslCtx pCtx(nullptr, SSL_CTX_free);
  if (bTls) {
    strError = OpenSslForCivetweb();
    if (!strError.empty()) return false;
    pCtx = MakeSslCtx(*options.webConfig.tls, strError);
    if (!pCtx) return false;
  }
  // The server copies the callbacks by its own build's idea of their size,
  // which its experimental interfaces make larger: zeroed room beyond them.
  alignas(CivetCallbacks) unsigned char room[sizeof(CivetCallbacks) + 1024] = {};
  CivetCallbacks* pCallbacks = new (room) CivetCallbacks();
  pCallbacks->external_ssl_ctx = HandOverSslCtx;
  const std::string strListen =
      options.address.strHost + ":" + std::to_string(options.address.nPort) + (bTls ? "s" : "");
  t_pPendingCtx = pCtx.release();
  try {
    m_pExposer = std::make_unique<prometheus::Exposer>(
        std::vector<std::string>{"listening_ports", strListen, "num_threads", kServerThreads,
                                 "request_timeout_ms", kRequestTimeoutMs},
        pCallbacks);
  } catch (const std::exception&) {
    strError = "cannot listen on " + strListen + ": the web server did not start";
  }
  if (t_pPendingCtx) SSL_CTX_free(t_pPendingCtx);  // not taken
  t_pPendingCtx = nullptr;
  pCallbacks->~CivetCallbacks();
  if (!m_pExposer) return false;
  if (!options.webConfig.mapUsers.empty()) {
    auto pUsers = std::make_shared<CUsers>(options.webConfig.mapUsers);
    m_pExposer->RegisterAuth(
        [pUsers](const std::string& strUser, const std::string& strPassword) {
          return pUsers->Check(strUser, strPassword);
        },
        "SysWatch");
  }
  m_pCollectable = std::make_shared<CCollectable>(m_state, options.ePerThread);
  m_pExposer->RegisterCollectable(m_pCollectable);
  const std::vector<int> lPorts = m_pExposer->GetListeningPorts();
  m_strUrl = std::string(bTls ? "https://" : "http://") + options.address.strHost + ":" +
             std::to_string(lPorts.empty() ? options.address.nPort : lPorts.front()) + "/metrics";
  return true;
}

std::string CMetricsEndpoint::Url() const { return m_strUrl; }

}  // namespace swexport
