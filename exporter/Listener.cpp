/*
 * Opens the listening TCP socket and reads back the port it is bound to. OpenListener has
 * SocketAddress fill a sockaddr, whose family also picks the socket's, then binds and listens. On
 * failure it leaves nFd at -1 and one line in strError. BoundPort asks the kernel, so it also
 * gives the real port after a bind to port 0.
 */
#include "exporter/Listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "hostsvc/ErrnoText.h"

namespace swexport {

namespace {

// The socket address of a parsed (and so numeric) address.
socklen_t SocketAddress(const ListenAddress& address, sockaddr_storage& storage) {
  // Zeroed first, so that the fields not set below, such as an IPv6 address's scope id, are 0.
  storage = sockaddr_storage{};
  if (IsIpv6(address)) {
    auto& sa = reinterpret_cast<sockaddr_in6&>(storage);
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(address.nPort);
    inet_pton(AF_INET6, address.strHost.c_str(), &sa.sin6_addr);
    return sizeof sa;
  }
  auto& sa = reinterpret_cast<sockaddr_in&>(storage);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(address.nPort);
  inet_pton(AF_INET, address.strHost.c_str(), &sa.sin_addr);
  return sizeof sa;
}

std::string Cause(int nErrno) {
  switch (nErrno) {
    case EADDRINUSE: return "the port is in use";
    case EACCES: return "no permission for that port";
    case EADDRNOTAVAIL: return "the address is not on this machine";
    default: return hostsvc::ErrnoText(nErrno);
  }
}

}  // namespace

bool OpenListener(const ListenAddress& address, int& nFd, std::string& strError) {
  sockaddr_storage storage;
  // The size goes with the family that was filled in, so bind gets that and not the size of the
  // larger sockaddr_storage.
  const socklen_t nSize = SocketAddress(address, storage);
  nFd = socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (nFd < 0) {
    strError = "cannot listen on " + HostPort(address) +
               ": cannot make a socket: " + hostsvc::ErrnoText(errno);
    return false;
  }
  const int nOne = 1;  // a restart may bind while the last run's connections linger
  setsockopt(nFd, SOL_SOCKET, SO_REUSEADDR, &nOne, sizeof nOne);
  if (bind(nFd, reinterpret_cast<const sockaddr*>(&storage), nSize) == 0 &&
      listen(nFd, SOMAXCONN) == 0)
    return true;
  // The text is made before close, which may change errno.
  strError = "cannot listen on " + HostPort(address) + ": " + Cause(errno);
  close(nFd);
  nFd = -1;
  return false;
}

unsigned short BoundPort(int nFd) {
  sockaddr_storage storage{};
  socklen_t nSize = sizeof storage;
  if (getsockname(nFd, reinterpret_cast<sockaddr*>(&storage), &nSize) != 0) return 0;
  if (storage.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6&>(storage).sin6_port);
  // The kernel gives the port in network byte order: 9100 is the bytes 0x23 0x8C on every machine,
  // and ntohs makes the number of them.
  return ntohs(reinterpret_cast<const sockaddr_in&>(storage).sin_port);
}

}  // namespace swexport
