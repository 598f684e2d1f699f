#include "syswatch-host/Console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "syswatch-host/Options.h"

namespace host {

void Say(const std::string& strLine) {
  std::string strText = "syswatch-host: ";
  for (unsigned char c : strLine) {
    if (c >= 0x20 && c != 0x7f) {
      strText += static_cast<char>(c);
      continue;
    }
    char szEscape[5];
    snprintf(szEscape, sizeof(szEscape), "\\x%02x", c);
    strText += szEscape;
  }
  strText += '\n';
  fwrite(strText.data(), 1, strText.size(), stderr);
}

void HoldStandardDescriptors() {
  for (int nFd = 0; nFd <= 2; ++nFd) {
    if (fcntl(nFd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: nFd itself, as the lower ones are open.
    if (open("/dev/null", O_RDONLY) != nFd) _exit(kExitFailed);
  }
}

int FinishStandardOutput(int nStatus) {
  // A stream that failed before keeps its error flag; flushing again (with
  // what glibc kept) yields the reason, or none when it kept nothing.
  bool bFailed = fflush(stdout) != 0;
  int nError = errno;
  bFailed = ferror(stdout) || bFailed;
  if (fclose(stdout) != 0 && !bFailed) {
    bFailed = true;
    nError = errno;
  }
  if (!bFailed) return nStatus;
  Say(std::string("cannot write standard output: ") + strerror(nError));
  return nStatus == kExitOk ? kExitFailed : nStatus;
}

}  // namespace host
