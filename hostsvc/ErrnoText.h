// The text of an errno value, as strerror gives it, for messages written on
// any thread: strerror may return a buffer that another thread's call
// overwrites, strerror_r fills the caller's. Header only: the reference host
// program and the exporter use it; it is no part of the installed interface.
#pragma once

#include <string.h>

#include <string>

namespace hostsvc {

inline std::string ErrnoText(int nErrno) {
  char szBuffer[256];
  // GNU strerror_r: returns the text, in szBuffer or a static string.
  return strerror_r(nErrno, szBuffer, sizeof(szBuffer));
}

}  // namespace hostsvc
