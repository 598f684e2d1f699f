/*
 * Parses Basic credentials and decides whether they are a configured user's. ParseBasicAuth turns
 * a header value into a user and password, Remembered compares their digest with the one stored
 * for that user, and only on a miss need Check spend a bcrypt. After Check succeeds the caller
 * passes the same credentials to Remember, so the next request with them takes the short way. The
 * digests are the only state that changes, and the mutex guards them.
 */
#include "exporter/BasicAuth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cctype>
#include <utility>

#include "exporter/WebConfig.h"

namespace swexport {

namespace {

// Base64 as RFC 4648 writes it (padding required); false on any other byte.
bool DecodeBase64(const std::string& strText, std::string& strBytes) {
  static const std::string kDigits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (strText.empty() || strText.size() % 4 != 0) return false;
  const size_t nPad = strText.compare(strText.size() - 2, 2, "==") == 0 ? 2
                      : strText.back() == '='                           ? 1
                                                                        : 0;
  strBytes.clear();
  unsigned long nBits = 0;
  int nHave = 0;
  // Six bits come in per digit and a byte leaves once eight are held: "QQ==" gives 16 and 16, so
  // 0x41 goes out and the four bits left are dropped. An "=" before the padding is no digit and
  // fails.
  for (size_t i = 0; i < strText.size() - nPad; ++i) {
    const size_t nDigit = kDigits.find(strText[i]);
    if (nDigit == std::string::npos) return false;
    nBits = (nBits << 6) | nDigit;
    if ((nHave += 6) >= 8) {
      nHave -= 8;
      strBytes.push_back(static_cast<char>((nBits >> nHave) & 0xff));
    }
  }
  return true;
}

std::string Digest(const Credentials& credentials) {
  // The zero byte keeps "ab" with "c" apart from "a" with "bc".
  const std::string strBoth = credentials.strUser + '\0' + credentials.strPassword;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int nSize = 0;
  EVP_Digest(strBoth.data(), strBoth.size(), digest, &nSize, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), nSize);
}

// A hash of the costliest user's cost and salt whose digest part no bcrypt
// yields: checking against it costs what checking a user does. The cost is
// the two digits after "$2b$".
std::string UnknownUserHash(const std::map<std::string, std::string>& mapUsers) {
  std::string strCostliest = "$2b$04$" + std::string(53, '.');
  // Two-digit costs compare correctly as text; hashes must be long enough to hold them.
  for (const auto& [strUser, strHash] : mapUsers)
    if (strHash.compare(4, 2, strCostliest, 4, 2) > 0) strCostliest = strHash;
  return strCostliest.substr(0, 29) + std::string(31, '.');
}

}  // namespace

bool ParseBasicAuth(const std::string& strValue, Credentials& credentials) {
  size_t nAt = strValue.find_first_not_of(' ');
  // Six characters cover the scheme and the space after it, so the indexing below stays in range.
  if (nAt == std::string::npos || strValue.size() - nAt < 6) return false;
  for (const char c : {'b', 'a', 's', 'i', 'c'})
    if (std::tolower(static_cast<unsigned char>(strValue[nAt++])) != c) return false;
  if (strValue[nAt] != ' ') return false;
  nAt = strValue.find_first_not_of(' ', nAt);
  const size_t nEnd = strValue.find_last_not_of(' ');
  std::string strBytes;
  if (nAt == std::string::npos || !DecodeBase64(strValue.substr(nAt, nEnd + 1 - nAt), strBytes))
    return false;
  // Only the first colon separates: "a:b:c" is user "a" with password "b:c".
  const size_t nColon = strBytes.find(':');
  if (nColon == std::string::npos) return false;
  credentials.strUser = strBytes.substr(0, nColon);
  credentials.strPassword = strBytes.substr(nColon + 1);
  return true;
}

// The hash is built from the member, which is declared first; the parameter has been moved from by
// then.
CBasicAuth::CBasicAuth(std::map<std::string, std::string> mapUsers)
    : m_mapUsers(std::move(mapUsers)), m_strUnknownUserHash(UnknownUserHash(m_mapUsers)) {}

bool CBasicAuth::Remembered(const Credentials& credentials) {
  const std::string strDigest = Digest(credentials);
  hostsvc::CMutexLock lock(&m_mutex);
  auto it = m_mapMatched.find(credentials.strUser);
  return it != m_mapMatched.end() &&
         CRYPTO_memcmp(it->second.data(), strDigest.data(), strDigest.size()) == 0;
}

bool CBasicAuth::Check(const Credentials& credentials) const {
  auto it = m_mapUsers.find(credentials.strUser);
  const bool bKnown = it != m_mapUsers.end();
  // Runs before bKnown is consulted, so an unknown name costs a bcrypt too.
  const bool bMatches =
      BcryptMatches(credentials.strPassword, bKnown ? it->second : m_strUnknownUserHash);
  return bKnown && bMatches;
}

void CBasicAuth::Remember(const Credentials& credentials) {
  std::string strDigest = Digest(credentials);
  hostsvc::CMutexLock lock(&m_mutex);
  m_mapMatched[credentials.strUser] = std::move(strDigest);
}

}  // namespace swexport
