#include "syswatch-host/BodyInput.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace host {

namespace {

bool ReadAll(int nFd, std::string& strBody) {
  char szBuf[65536];
  for (;;) {
    ssize_t n = read(nFd, szBuf, sizeof(szBuf));
    if (n == 0) return true;
    if (n < 0 && errno != EINTR) return false;
    if (n > 0) strBody.append(szBuf, n);
  }
}

}  // namespace

bool ReadBodyFile(const std::string& strPath, std::string& strBody, std::string& strReason) {
  bool bStdin = strPath == "-";
  int nFd = bStdin ? STDIN_FILENO : open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
  bool bOk = nFd >= 0 && ReadAll(nFd, strBody);
  if (!bOk) strReason = strerror(errno);
  if (nFd >= 0 && !bStdin) close(nFd);
  return bOk;
}

}  // namespace host
