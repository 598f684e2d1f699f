/*
 * Collects a body from a path or, for "-", from standard input, in chunks of up to 64 KiB until a
 * read reports the end.
 */
#include "syswatch-host/BodyInput.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace host {

namespace {

bool ReadAll(int nFd, size_t nMaxBytes, std::string& strBody, std::string& strReason) {
  char szBuf[65536];
  for (;;) {
    ssize_t n = read(nFd, szBuf, sizeof(szBuf));
    if (n == 0) return true;
    if (n < 0 && errno != EINTR) {
      strReason = strerror(errno);
      return false;
    }
    // Only an interrupted read gets here, and it is simply repeated.
    if (n <= 0) continue;
    // Subtracting avoids overflow but needs strBody no longer than nMaxBytes on entry: with a
    // limit of 10 and 8 held, 2 more fit, 3 fail.
    if (static_cast<size_t>(n) > nMaxBytes - strBody.size()) {
      strReason = "more than " + std::to_string(nMaxBytes) + " bytes (--max-body-bytes)";
      return false;
    }
    strBody.append(szBuf, n);
  }
}

}  // namespace

bool ReadBodyFile(const std::string& strPath, size_t nMaxBytes, std::string& strBody,
                  std::string& strReason) {
  bool bStdin = strPath == "-";
  int nFd = bStdin ? STDIN_FILENO : open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (nFd < 0) {
    strReason = strerror(errno);
    return false;
  }
  bool bOk = ReadAll(nFd, nMaxBytes, strBody, strReason);
  if (!bStdin) close(nFd);
  return bOk;
}

}  // namespace host
