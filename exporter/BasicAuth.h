// The endpoint's basic-auth users and what it remembers of them. What can be
// decided at once is (no credentials, or a password that matched before,
// remembered by its SHA-256); the rest is a bcrypt (Check), which the server
// runs off its loop. An unknown user is checked against a hash of the same
// cost as the costliest user's, so that the time of an answer does not tell
// which user names exist. Thread-safe.
#pragma once

#include <map>
#include <string>

#include "hostsvc/Mutex.h"

namespace swexport {

struct Credentials {
  std::string strUser;
  std::string strPassword;
};

// The credentials of an Authorization header's value: the scheme "Basic" in
// any case, then base64 of "user:password". False when it holds none.
bool ParseBasicAuth(const std::string& strValue, Credentials& credentials);

class CBasicAuth {
 public:
  // mapUsers: user -> bcrypt hash, as ReadWebConfig checked them; not empty.
  explicit CBasicAuth(std::map<std::string, std::string> mapUsers);

  // Whether these credentials matched before.
  bool Remembered(const Credentials& credentials);
  // Whether the password is the user's: one bcrypt, whoever the user is.
  // Touches nothing but its arguments and the users, which never change.
  bool Check(const Credentials& credentials) const;
  // Keeps the credentials as their user's password that matched.
  void Remember(const Credentials& credentials);

 private:
  CBasicAuth(const CBasicAuth&) = delete;
  CBasicAuth& operator=(const CBasicAuth&) = delete;

  const std::map<std::string, std::string> m_mapUsers;
  const std::string m_strUnknownUserHash;  // matches no password
  hostsvc::CMutex m_mutex;                 // held only to look up or store
  std::map<std::string, std::string> m_mapMatched SYSWATCH_GUARDED_BY(m_mutex);  // user -> digest
};

}  // namespace swexport
