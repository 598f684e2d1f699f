// The web configuration file that Prometheus' own exporters read: TLS with a
// certificate and key, optionally client certificates, and basic-auth users
// with bcrypt hashes. Read whole before anything listens, so that a file
// that cannot be used stops a host before its module starts.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace swexport {

// client_auth_type, as Go's crypto/tls names them.
enum class ClientAuth {
  NoClientCert,
  RequestClientCert,           // asked for, not verified
  RequireAnyClientCert,        // required, not verified
  VerifyClientCertIfGiven,     // verified when sent
  RequireAndVerifyClientCert,  // required and verified
};

struct TlsConfig {
  std::string strCertFile;  // PEM, the server's certificate (and its chain)
  std::string strKeyFile;   // PEM, its private key
  ClientAuth eClientAuth = ClientAuth::NoClientCert;
  std::string strClientCaFile;  // PEM; needed to verify client certificates
  int nMinVersion = 0;          // an OpenSSL TLS version; 0 until read
  int nMaxVersion = 0;          // 0: the newest
};

struct WebConfig {
  std::optional<TlsConfig> tls;
  std::map<std::string, std::string> mapUsers;  // user -> bcrypt hash
};

// The costliest bcrypt hash a user may have: every check of a password not
// yet seen computes one (cost 14: about a second of a core; each step up
// doubles it), and a costlier one would hold scrapes and start-ups.
constexpr int kMaxBcryptCost = 14;

// Reads strPath: file names in it are taken relative to its folder, each
// file named must be a readable regular file, each hash must be bcrypt of a
// cost up to kMaxBcryptCost (checked by its form: reading computes no hash).
// Keys it does not know or cannot honour are refused. On failure, strError
// says why in one line.
bool ReadWebConfig(const std::string& strPath, WebConfig& config, std::string& strError);

// The whole of a file that the web configuration names, read without
// waiting: a FIFO, a device, a socket or a folder is refused at once, as is a
// file of more than 1 MiB. On failure, strError says why ("cannot be read:
// ...", without the file's name).
bool ReadRegularFile(const std::string& strPath, std::string& strText, std::string& strError);

// Whether strPassword matches a bcrypt hash (libcrypt's crypt_r).
bool BcryptMatches(const std::string& strPassword, const std::string& strHash);

}  // namespace swexport
