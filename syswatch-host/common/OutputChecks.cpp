#include "syswatch-host/common/OutputChecks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "hostsvc/ErrnoText.h"
#include "syswatch-host/common/Console.h"

namespace swhost {

namespace {

// Whether a file can be written at strPath, found without creating it or
// changing one there: a run that fails later leaves no empty file behind.
bool CanWrite(const std::string& strPath, std::string& strReason) {
  // Opening a FIFO here would show its reader an end of file, and the reader
  // would go; the open as the run starts tells whether one is there.
  struct stat st;
  if (stat(strPath.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) return true;
  int nFd = open(strPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (nFd >= 0) return close(nFd) == 0;
  if (errno == ENXIO) {
    strReason = "a FIFO with no reader";
    return false;
  }
  if (errno == ENOENT) {
    size_t nSlash = strPath.rfind('/');
    std::string strDir = nSlash == std::string::npos ? "." : strPath.substr(0, nSlash + 1);
    if (access(strDir.c_str(), W_OK | X_OK) == 0) return true;
  }
  strReason = hostsvc::ErrnoText(errno);
  return false;
}

}  // namespace

bool CheckOutputs(const Options& opts) {
  std::string strReason;
  for (const OutputFileOption& output : OutputFileOptions(opts)) {
    if (output.pstrPath->empty() || CanWrite(*output.pstrPath, strReason)) continue;
    Say(std::string("cannot write ") + output.pszWhat + " '" + *output.pstrPath +
        "': " + strReason);
    return false;
  }
  return true;
}

bool OpenOutputs(const Options& opts, CTraceFile& trace, CPlotOutput& plot, bool bReplacing) {
  std::string strReason;
  if (!opts.strTrace.empty() && !(bReplacing ? trace.OpenReplacing(opts.strTrace, strReason)
                                             : trace.Open(opts.strTrace, strReason))) {
    Say("cannot write " + trace.Name() + ": " + strReason);
    return false;
  }
  if (opts.strPlot.empty() || plot.Open(opts.strPlot, strReason)) return true;
  Say("cannot write " + plot.Name() + ": " + strReason);
  return false;
}

}  // namespace swhost
