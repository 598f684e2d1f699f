// Where the metrics endpoint listens, as an operator writes it: "HOST:PORT",
// "[IPV6]:PORT" or ":PORT", numeric only (no name is looked up).
#pragma once

#include <string>

namespace swexport {

// A numeric IPv4 or IPv6 address (without brackets) and a port (0: one the
// system picks).
struct ListenAddress {
  std::string strHost;
  unsigned short nPort = 0;
};

// "HOST:PORT", "[IPV6]:PORT" or ":PORT"; without a host part the loopback
// only (127.0.0.1): the wildcards 0.0.0.0 and [::] must be asked for. False,
// with a line saying why, when strText is not such an address: bad usage.
bool ParseListenAddress(const std::string& strText, ListenAddress& address, std::string& strError);

// Whether the host is an IPv6 address.
bool IsIpv6(const ListenAddress& address);

// The address as a URL names it: "127.0.0.1:9464", "[::1]:9464".
std::string HostPort(const ListenAddress& address);

}  // namespace swexport
