/*
 * Reads a listening address from text and writes it back in the form a URL needs.
 * ParseListenAddress splits at the last colon, has the port read first and then the host, which is
 * checked but kept as text without brackets.
 */
#include "exporter/ListenAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace swexport {

namespace {

bool ParsePort(const std::string& strText, unsigned short& nPort) {
  // Five digits reach 99999 at most, so the sum cannot overflow before the range check. Port 0
  // passes.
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

// The host part of strText before its port's colon at nColon, checked; false,
// with the reason, when it is no numeric address.
bool ParseHost(const std::string& strText, size_t nColon, std::string& strHost,
               std::string& strError) {
  if (nColon == 0) {
    strHost = "127.0.0.1";
    return true;
  }
  if (strText.front() == '[') {
    in6_addr addr6;
    // In "[::1]:9464" the colon is at 5 and the bracket at 4, so the host is the three characters
    // from 1, "::1".
    const bool bBracketed = nColon >= 2 && strText[nColon - 1] == ']';
    strHost = bBracketed ? strText.substr(1, nColon - 2) : std::string();
    if (bBracketed && inet_pton(AF_INET6, strHost.c_str(), &addr6) == 1) return true;
    strError = "'" + strText + "': '" + strText.substr(0, nColon) +
               "' is not a numeric IPv6 address in brackets";
    return false;
  }
  in_addr addr;
  strHost = strText.substr(0, nColon);
  // The parsed address is dropped; the call only checks the form, and a host name fails it.
  if (inet_pton(AF_INET, strHost.c_str(), &addr) == 1) return true;
  strError = "'" + strText + "': '" + strHost +
             "' is not a numeric IPv4 address (an IPv6 one goes in brackets: [::1]:9464)";
  return false;
}

}  // namespace

bool ParseListenAddress(const std::string& strText, ListenAddress& address, std::string& strError) {
  // The last colon, since an IPv6 host has colons of its own. The port is stored before the host
  // is checked, so address counts only when the result is true.
  const size_t nColon = strText.rfind(':');
  if (nColon == std::string::npos || !ParsePort(strText.substr(nColon + 1), address.nPort)) {
    strError = "'" + strText + "' is not ADDRESS:PORT (a port from 0 to 65535)";
    return false;
  }
  return ParseHost(strText, nColon, address.strHost, strError);
}

// Relies on strHost holding a numeric address: IPv4 has no colon, IPv6 has at least two.
bool IsIpv6(const ListenAddress& address) { return address.strHost.find(':') != std::string::npos; }

std::string HostPort(const ListenAddress& address) {
  const std::string strHost = IsIpv6(address) ? "[" + address.strHost + "]" : address.strHost;
  return strHost + ":" + std::to_string(address.nPort);
}

}  // namespace swexport
