/*
 * Reads a YAML web configuration into a WebConfig, and later checks passwords against the hashes
 * it holds. ReadWebConfig makes sure the file opens, has yaml-cpp parse it and gives the root to
 * ReadNode, which passes the TLS and user sections to ReadTls and ReadUsers. The helpers return
 * false with a reason at the first problem, and ReadWebConfig builds the final message from it. A
 * yaml-cpp conversion that fails throws instead, and the one catch in ReadWebConfig turns that
 * into the same kind of failure.
 */
#include "exporter/WebConfig.h"
#include "hostsvc/ErrnoText.h"

#include <crypt.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

namespace swexport {

namespace {

// The keys of a mapping must be among lKnown; on failure says which is not.
bool OnlyKeys(const YAML::Node& node, const char* pszWhere,
              std::initializer_list<const char*> lKnown, std::string& strError) {
  // A section written with no value is null, not a mapping, so a bare "tls_server_config:" is
  // refused here.
  if (!node.IsMap()) {
    strError = std::string(pszWhere) + " is not a mapping";
    return false;
  }
  for (const auto& item : node) {
    const std::string strKey = item.first.as<std::string>();
    bool bKnown = false;
    for (const char* psz : lKnown) bKnown = bKnown || strKey == psz;
    if (!bKnown) {
      strError = std::string(pszWhere) + ": key '" + strKey + "' is not supported";
      return false;
    }
  }
  return true;
}

bool Scalar(const YAML::Node& node, const char* pszKey, std::string& strValue,
            std::string& strError) {
  const YAML::Node value = node[pszKey];
  // An absent key leaves strValue as the caller set it, which is how the defaults in ReadTls hold.
  // A key with no value is present but null, so it is refused below.
  if (!value) return true;
  if (!value.IsScalar()) {
    strError = std::string(pszKey) + " is not a string";
    return false;
  }
  strValue = value.as<std::string>();
  return true;
}

// A file named in the configuration, relative to its folder, that can be read.
bool ReadableFile(const std::string& strDir, const char* pszKey, std::string& strFile,
                  std::string& strError) {
  // An unset client_ca_file passes here; ReadTls has already refused an empty cert_file or
  // key_file.
  if (strFile.empty()) return true;
  // strDir is empty or ends in '/': with "/etc/exp/", "cert.pem" becomes "/etc/exp/cert.pem". The
  // path is rewritten in place, so the configuration keeps the resolved name.
  if (strFile[0] != '/') strFile = strDir + strFile;
  const int nFd = open(strFile.c_str(), O_RDONLY | O_CLOEXEC);
  char c;
  // A directory opens read-only without error and fails only at the read, hence the one byte. An
  // empty file reads 0 bytes and passes.
  if (nFd < 0 || read(nFd, &c, 1) < 0) {
    // The text is made from errno before close, which may change it.
    strError =
        std::string(pszKey) + " '" + strFile + "' cannot be read: " + hostsvc::ErrnoText(errno);
    if (nFd >= 0) close(nFd);
    return false;
  }
  close(nFd);
  return true;
}

// The value that table gives strName; false when it names none.
template <class T, size_t N>
bool ValueNamed(const std::pair<const char*, T> (&table)[N], const std::string& strName, T& value) {
  for (const auto& [pszName, named] : table)
    if (strName == pszName) {
      value = named;
      return true;
    }
  return false;
}

bool TlsVersion(const std::string& strName, int& nVersion, std::string& strError) {
  static const std::pair<const char*, int> kVersions[] = {{"TLS10", TLS1_VERSION},
                                                          {"TLS11", TLS1_1_VERSION},
                                                          {"TLS12", TLS1_2_VERSION},
                                                          {"TLS13", TLS1_3_VERSION}};
  if (ValueNamed(kVersions, strName, nVersion)) return true;
  strError = "unknown TLS version '" + strName + "' (TLS10, TLS11, TLS12 or TLS13)";
  return false;
}

bool ClientAuthOf(const std::string& strName, ClientAuth& eAuth, std::string& strError) {
  static const std::pair<const char*, ClientAuth> kTypes[] = {
      {"NoClientCert", ClientAuth::NoClientCert},
      {"RequestClientCert", ClientAuth::RequestClientCert},
      {"RequireAnyClientCert", ClientAuth::RequireAnyClientCert},
      {"VerifyClientCertIfGiven", ClientAuth::VerifyClientCertIfGiven},
      {"RequireAndVerifyClientCert", ClientAuth::RequireAndVerifyClientCert}};
  if (ValueNamed(kTypes, strName, eAuth)) return true;
  strError = "unknown client_auth_type '" + strName + "'";
  return false;
}

bool ReadTls(const YAML::Node& node, const std::string& strDir, TlsConfig& tls,
             std::string& strError) {
  if (!OnlyKeys(node, "tls_server_config",
                {"cert_file", "key_file", "client_auth_type", "client_ca_file", "min_version",
                 "max_version"},
                strError))
    return false;
  // These stand when the key is absent. An empty strMax leaves nMaxVersion at 0, so no upper bound
  // is set.
  std::string strAuth = "NoClientCert", strMin = "TLS12", strMax;
  if (!Scalar(node, "cert_file", tls.strCertFile, strError) ||
      !Scalar(node, "key_file", tls.strKeyFile, strError) ||
      !Scalar(node, "client_ca_file", tls.strClientCaFile, strError) ||
      !Scalar(node, "client_auth_type", strAuth, strError) ||
      !Scalar(node, "min_version", strMin, strError) ||
      !Scalar(node, "max_version", strMax, strError))
    return false;
  if (tls.strCertFile.empty() || tls.strKeyFile.empty()) {
    strError = "tls_server_config needs both cert_file and key_file";
    return false;
  }
  if (!ClientAuthOf(strAuth, tls.eClientAuth, strError) ||
      !TlsVersion(strMin, tls.nMinVersion, strError) ||
      (!strMax.empty() && !TlsVersion(strMax, tls.nMaxVersion, strError)))
    return false;
  // The CA file is required for the two modes that verify; with the others it may still be given,
  // and must then be readable.
  const bool bVerifies = tls.eClientAuth == ClientAuth::VerifyClientCertIfGiven ||
                         tls.eClientAuth == ClientAuth::RequireAndVerifyClientCert;
  if (bVerifies && tls.strClientCaFile.empty()) {
    strError = "client_auth_type " + strAuth + " needs client_ca_file";
    return false;
  }
  // OpenSSL's version constants rise with the version, so they compare as numbers: TLS13 as
  // minimum (0x0304) with TLS12 as maximum (0x0303) is refused. 0 is no version and must be left
  // out of the comparison.
  if (tls.nMaxVersion != 0 && tls.nMaxVersion < tls.nMinVersion) {
    strError = "max_version is older than min_version";
    return false;
  }
  return ReadableFile(strDir, "cert_file", tls.strCertFile, strError) &&
         ReadableFile(strDir, "key_file", tls.strKeyFile, strError) &&
         ReadableFile(strDir, "client_ca_file", tls.strClientCaFile, strError);
}

// Whether strHash is a bcrypt hash that crypt_r accepts.
bool IsBcrypt(const std::string& strHash) {
  // The size comes first, so that the indexes after it are in range.
  if (strHash.size() != 60 || strHash[0] != '$' || strHash[1] != '2' || strHash[3] != '$' ||
      (strHash[2] != 'a' && strHash[2] != 'b' && strHash[2] != 'y'))
    return false;
  // make_unique zeroes the structure, as crypt_r needs before its first use, and keeps this large
  // object off the stack.
  auto pData = std::make_unique<crypt_data>();
  // Hashes an empty password with strHash as the setting. The result need not equal strHash: its
  // shape alone shows that the cost and salt were accepted, since a failure gives null or a text
  // starting with '*'. This costs one full bcrypt computation for each user when the file is read.
  const char* pszOut = crypt_r("", strHash.c_str(), pData.get());
  return pszOut && pszOut[0] == '$' && strlen(pszOut) == strHash.size();
}

bool ReadUsers(const YAML::Node& node, std::map<std::string, std::string>& mapUsers,
               std::string& strError) {
  if (!node.IsMap()) {
    strError = "basic_auth_users is not a mapping of users to bcrypt hashes";
    return false;
  }
  for (const auto& item : node) {
    const std::string strUser = item.first.as<std::string>();
    if (!item.second.IsScalar() || !IsBcrypt(item.second.as<std::string>())) {
      strError = "basic_auth_users: the hash of user '" + strUser + "' is not a bcrypt hash";
      return false;
    }
    // Basic authentication sends "user:password" and splits it at the first ':', so a name holding
    // one could not be matched.
    if (strUser.empty() || strUser.find(':') != std::string::npos) {
      strError = "basic_auth_users: a user name may not be empty or hold ':'";
      return false;
    }
    mapUsers[strUser] = item.second.as<std::string>();
  }
  return true;
}

bool ReadNode(const YAML::Node& root, const std::string& strDir, WebConfig& config,
              std::string& strError) {
  if (root.IsNull()) return true;  // an empty file: plain HTTP, no users
  if (!OnlyKeys(root, "the file", {"tls_server_config", "basic_auth_users", "http_server_config"},
                strError))
    return false;
  if (const YAML::Node http = root["http_server_config"]) {
    // HTTP/2 is not served either way; other settings are not supported.
    if (!OnlyKeys(http, "http_server_config", {"http2"}, strError)) return false;
  }
  if (const YAML::Node tls = root["tls_server_config"]) {
    config.tls.emplace();
    if (!ReadTls(tls, strDir, *config.tls, strError)) return false;
  }
  // Unlike the TLS section, a bare "basic_auth_users:" is accepted and means no users.
  if (const YAML::Node users = root["basic_auth_users"])
    if (!users.IsNull() && !ReadUsers(users, config.mapUsers, strError)) return false;
  return true;
}

}  // namespace

bool ReadWebConfig(const std::string& strPath, WebConfig& config, std::string& strError) {
  const size_t nSlash = strPath.rfind('/');
  // The slash is kept: "/etc/exp/web.yml" gives "/etc/exp/". A bare "web.yml" gives "", which
  // leaves the names in it relative to the working directory.
  const std::string strDir = nSlash == std::string::npos ? "" : strPath.substr(0, nSlash + 1);
  std::string strReason;
  // Whatever config held is dropped first. After a failure it may be partly filled, so the caller
  // must go by the result.
  config = WebConfig();
  std::string strFile = strPath;
  // Tried before the parse so that a file that cannot be opened is reported with the system's
  // reason. The empty folder leaves strFile equal to strPath.
  if (!ReadableFile("", "the file", strFile, strReason)) {
    strError = "web configuration: " + strReason;
    return false;
  }
  try {
    if (ReadNode(YAML::LoadFile(strPath), strDir, config, strReason)) return true;
  } catch (const YAML::Exception& e) {
    strReason = std::string("does not parse: ") + e.what();
  }
  strError = "web configuration '" + strPath + "': " + strReason;
  // yaml-cpp's messages may hold line breaks; the error is one line.
  for (char& c : strError)
    if (c == '\n' || c == '\r') c = ' ';
  return false;
}

bool BcryptMatches(const std::string& strPassword, const std::string& strHash) {
  auto pData = std::make_unique<crypt_data>();
  // The stored hash carries its own cost and salt, so the same password gives the same text again.
  const char* pszOut = crypt_r(strPassword.c_str(), strHash.c_str(), pData.get());
  // Equal lengths also keep the loop below within pszOut.
  if (!pszOut || strlen(pszOut) != strHash.size()) return false;
  // Compared in constant time: the hash is the secret's stand-in.
  unsigned char nDiff = 0;
  for (size_t i = 0; i < strHash.size(); ++i) nDiff |= pszOut[i] ^ strHash[i];
  // crypt_r stops at the first NUL, so "abc" followed by a NUL and more bytes would hash as "abc";
  // such a password is refused.
  return nDiff == 0 && strPassword.find('\0') == std::string::npos;
}

}  // namespace swexport
