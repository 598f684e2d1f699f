/*
 * Turns a YAML file into a WebConfig and refuses it at the first thing it cannot accept.
 * ReadWebConfig loads the text with ReadRegularFile, parses it and hands the tree to ReadNode,
 * which passes the TLS and user sections to ReadTls and ReadUsers. A helper that refuses returns
 * false with a reason, which ReadWebConfig completes with the file's name; yaml-cpp's exceptions
 * end in its one catch. BcryptMatches stands apart: it tests a password against one hash and
 * shares no state with the reading.
 */
#include "exporter/WebConfig.h"
#include "hostsvc/ErrnoText.h"

#include <crypt.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

namespace swexport {

namespace {

// The keys of a mapping must be among lKnown; on failure says which is not.
bool OnlyKeys(const YAML::Node& node, const char* pszWhere,
              std::initializer_list<const char*> lKnown, std::string& strError) {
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
  // An absent key leaves strValue alone, so the caller's preset serves as the default. A key
  // written with no value is a null node, which is present but not a scalar, and is refused below.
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
  if (strFile.empty()) return true;
  // The joined path is stored back in the configuration: with strDir "/etc/web/", "cert.pem"
  // becomes "/etc/web/cert.pem". The text read next is discarded; it only shows that the file can
  // be read.
  if (strFile[0] != '/') strFile = strDir + strFile;
  std::string strText, strWhy;
  if (ReadRegularFile(strFile, strText, strWhy)) return true;
  strError = std::string(pszKey) + " '" + strFile + "' " + strWhy;
  return false;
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
  // Defaults for keys the file leaves out. An empty strMax means no upper limit and leaves
  // nMaxVersion 0, while an empty min_version is looked up and refused.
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
  const bool bVerifies = tls.eClientAuth == ClientAuth::VerifyClientCertIfGiven ||
                         tls.eClientAuth == ClientAuth::RequireAndVerifyClientCert;
  if (bVerifies && tls.strClientCaFile.empty()) {
    strError = "client_auth_type " + strAuth + " needs client_ca_file";
    return false;
  }
  // OpenSSL's version numbers rise with the protocol (TLS 1.2 is 0x0303, TLS 1.3 is 0x0304), so
  // they compare as integers. 0 is no limit and would otherwise count as older than the minimum.
  if (tls.nMaxVersion != 0 && tls.nMaxVersion < tls.nMinVersion) {
    strError = "max_version is older than min_version";
    return false;
  }
  return ReadableFile(strDir, "cert_file", tls.strCertFile, strError) &&
         ReadableFile(strDir, "key_file", tls.strKeyFile, strError) &&
         ReadableFile(strDir, "client_ca_file", tls.strClientCaFile, strError);
}

// Whether strHash has the form of a bcrypt hash ("$2b$", a cost, 53
// characters of salt and digest) and, if so, its cost.
bool IsBcrypt(const std::string& strHash, int& nCost) {
  static const char kAlphabet[] =
      "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // The size test goes first, since the indexing relies on it. In "$2b$12$" index 2 is the variant
  // letter, 4 and 5 are the cost, and the 53 characters of salt and digest start at index 7.
  if (strHash.size() != 60 || strHash.compare(0, 2, "$2") != 0 ||
      std::string("aby").find(strHash[2]) == std::string::npos || strHash[3] != '$' ||
      strHash[6] != '$' || !isdigit(static_cast<unsigned char>(strHash[4])) ||
      !isdigit(static_cast<unsigned char>(strHash[5])) ||
      strHash.find_first_not_of(kAlphabet, 7) != std::string::npos)
    return false;
  // "12" gives 1 * 10 + 2 = 12. Only bcrypt's own range is checked here; ReadUsers applies
  // kMaxBcryptCost, so that its refusal can name the cost.
  nCost = (strHash[4] - '0') * 10 + (strHash[5] - '0');
  return nCost >= 4 && nCost <= 31;
}

bool ReadUsers(const YAML::Node& node, std::map<std::string, std::string>& mapUsers,
               std::string& strError) {
  if (!node.IsMap()) {
    strError = "basic_auth_users is not a mapping of users to bcrypt hashes";
    return false;
  }
  for (const auto& item : node) {
    const std::string strUser = item.first.as<std::string>();
    int nCost = 0;
    // The scalar test must come first: as() throws on a sequence or mapping, and the message would
    // then not name the user.
    if (!item.second.IsScalar() || !IsBcrypt(item.second.as<std::string>(), nCost)) {
      strError = "basic_auth_users: the hash of user '" + strUser + "' is not a bcrypt hash";
      return false;
    }
    if (nCost > kMaxBcryptCost) {
      strError = "basic_auth_users: the hash of user '" + strUser + "' has cost " +
                 std::to_string(nCost) + ", more than " + std::to_string(kMaxBcryptCost) +
                 " (each check would hold a scrape too long; hash it again with a lower cost)";
      return false;
    }
    // In basic authentication the user name ends at the first colon of "user:password", so a name
    // that holds one could never be matched.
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
  // A section written with no value is present as a null node: OnlyKeys refuses it for
  // http_server_config and tls_server_config, while basic_auth_users takes it as no users.
  if (const YAML::Node http = root["http_server_config"]) {
    // HTTP/2 is not served either way; other settings are not supported.
    if (!OnlyKeys(http, "http_server_config", {"http2"}, strError)) return false;
  }
  if (const YAML::Node tls = root["tls_server_config"]) {
    config.tls.emplace();
    if (!ReadTls(tls, strDir, *config.tls, strError)) return false;
  }
  if (const YAML::Node users = root["basic_auth_users"])
    if (!users.IsNull() && !ReadUsers(users, config.mapUsers, strError)) return false;
  return true;
}

// What a file that is no regular file is, for the refusal.
const char* KindOf(mode_t nMode) {
  if (S_ISDIR(nMode)) return "a folder";
  if (S_ISFIFO(nMode)) return "a FIFO";
  if (S_ISSOCK(nMode)) return "a socket";
  if (S_ISCHR(nMode) || S_ISBLK(nMode)) return "a device";
  return "something else";
}

}  // namespace

bool ReadWebConfig(const std::string& strPath, WebConfig& config, std::string& strError) {
  const size_t nSlash = strPath.rfind('/');
  // The slash is kept so that names can be appended directly. A bare "web.yml" gives an empty
  // folder, which leaves names relative to the working directory.
  const std::string strDir = nSlash == std::string::npos ? "" : strPath.substr(0, nSlash + 1);
  std::string strReason;
  // Clears what an earlier call left. After a failure config may be partly filled and must not be
  // used.
  config = WebConfig();
  std::string strText;
  if (!ReadRegularFile(strPath, strText, strReason)) {
    strError = "web configuration: the file '" + strPath + "' " + strReason;
    return false;
  }
  try {
    if (ReadNode(YAML::Load(strText), strDir, config, strReason)) return true;
  } catch (const YAML::Exception& e) {
    strReason = std::string("does not parse: ") + e.what();
  }
  strError = "web configuration '" + strPath + "': " + strReason;
  // yaml-cpp's messages may hold line breaks; the error is one line.
  for (char& c : strError)
    if (c == '\n' || c == '\r') c = ' ';
  return false;
}

bool ReadRegularFile(const std::string& strPath, std::string& strText, std::string& strError) {
  constexpr off_t kMaxSize = 1 << 20;
  // Non-blocking, so that opening a FIFO with no writer returns at once.
  const int nFd = open(strPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (nFd < 0) {
    strError = "cannot be read: " + hostsvc::ErrnoText(errno);
    return false;
  }
  struct stat st {};
  std::string strWhy;
  // Examined through the descriptor, so that the file judged is the one read, even if the path is
  // replaced meanwhile.
  if (fstat(nFd, &st) != 0)
    strWhy = hostsvc::ErrnoText(errno);
  else if (!S_ISREG(st.st_mode))
    strWhy = std::string("it is ") + KindOf(st.st_mode) + ", not a regular file";
  else if (st.st_size > kMaxSize)
    strWhy = "it is larger than 1 MiB";
  strText.clear();
  char buf[65536];
  ssize_t n = 0;
  // Runs until read returns 0 at the end of the file or strWhy is set. An interrupted read (EINTR)
  // sets nothing and is tried again. The size is tested on each round too, because a file may grow
  // after fstat, or report a size of 0 as many in /proc do.
  while (strWhy.empty() && (n = read(nFd, buf, sizeof buf)) != 0) {
    if (n < 0 && errno != EINTR) strWhy = hostsvc::ErrnoText(errno);
    if (n > 0) strText.append(buf, static_cast<size_t>(n));
    if (strText.size() > static_cast<size_t>(kMaxSize)) strWhy = "it is larger than 1 MiB";
  }
  close(nFd);
  if (strWhy.empty()) return true;
  strError = "cannot be read: " + strWhy;
  return false;
}

bool BcryptMatches(const std::string& strPassword, const std::string& strHash) {
  // On the heap because crypt_data is large for a thread's stack; make_unique also zeroes it, as
  // crypt_r requires before first use.
  auto pData = std::make_unique<crypt_data>();
  // The stored hash doubles as the setting: crypt_r takes variant, cost and salt from its start,
  // so the right password reproduces the whole string.
  const char* pszOut = crypt_r(strPassword.c_str(), strHash.c_str(), pData.get());
  // A failure gives null or a short string such as "*0"; the length test rejects that and keeps
  // the loop below within pszOut.
  if (!pszOut || strlen(pszOut) != strHash.size()) return false;
  // Compared in constant time: the hash is the secret's stand-in.
  unsigned char nDiff = 0;
  for (size_t i = 0; i < strHash.size(); ++i) nDiff |= pszOut[i] ^ strHash[i];
  // crypt_r sees only what precedes a NUL, so "ab" followed by a NUL and more would hash like
  // "ab"; such a password is refused.
  return nDiff == 0 && strPassword.find('\0') == std::string::npos;
}

}  // namespace swexport
