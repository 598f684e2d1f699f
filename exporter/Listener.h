// The endpoint's listening socket, bound and listening before the server
// takes it, so that what stops it has its own words: the bind that can fail
// is the one the server keeps (no port can be taken in between).
#pragma once

#include <string>

#include "exporter/ListenAddress.h"

namespace swexport {

// A listening TCP socket on address, non-blocking, close-on-exec, into nFd
// (the caller owns it). False, with one line naming the cause (the port is
// in use, no permission for that port, the address is not on this machine),
// when it cannot be had.
bool OpenListener(const ListenAddress& address, int& nFd, std::string& strError);

// The port a listening socket is bound to (0 when it cannot be read).
unsigned short BoundPort(int nFd);

}  // namespace swexport
