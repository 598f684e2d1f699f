#include "syswatch-host/send/SendCommand.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "hostsvc/ErrnoText.h"
#include "hostsvc/MsgTransmit.h"
#include "hostsvc/Throttle.h"
#include "hotthreads/HotThreadsRequest.h"
#include "syswatch-host/common/Console.h"
#include "syswatch-host/common/ModuleLoader.h"
#include "syswatch-host/common/Options.h"
#include "syswatch-host/common/ThreadSampler.h"

namespace swhost {

namespace {

// The caller passes an empty strBody; as it never grows past nMaxBytes, the room left cannot wrap
// below zero. With a limit of 10 and 8 bytes held, a read of 3 is refused (3 > 2) and one of 2 is
// kept.
bool ReadAll(int nFd, size_t nMaxBytes, std::string& strBody, std::string& strReason) {
  char szBuf[65536];
  for (;;) {
    ssize_t n = read(nFd, szBuf, sizeof(szBuf));
    if (n == 0) return true;
    if (n < 0 && errno != EINTR) {
      strReason = hostsvc::ErrnoText(errno);
      return false;
    }
    // Only an interrupted read gets here, and it is tried again.
    if (n <= 0) continue;
    if (static_cast<size_t>(n) > nMaxBytes - strBody.size()) {
      strReason = "more than " + std::to_string(nMaxBytes) + " bytes (--max-body-bytes)";
      return false;
    }
    strBody.append(szBuf, n);
  }
}

// Reads the whole body file ("-": standard input) byte for byte, NUL bytes
// and byte-order marks included. False, with the reason, when it cannot be
// read or holds more than nMaxBytes.
bool ReadBodyFile(const std::string& strPath, size_t nMaxBytes, std::string& strBody,
                  std::string& strReason) {
  bool bStdin = strPath == "-";
  int nFd = bStdin ? STDIN_FILENO : open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (nFd < 0) {
    strReason = hostsvc::ErrnoText(errno);
    return false;
  }
  bool bOk = ReadAll(nFd, nMaxBytes, strBody, strReason);
  if (!bStdin) close(nFd);
  return bOk;
}

// Prints, one per line, the messages sent since the last call.
void PrintSent(hostsvc::CSentRecorder& sent) {
  std::string strOut;
  for (const hostsvc::SentMsg& msg : sent.Take()) strOut += msg.strType + '\t' + msg.strBody + '\n';
  PrintOut(strOut);
}

bool BodyOf(const Options& opts, std::string& strBody) {
  // A body file wins over a body given in the options; with neither, the message has an empty
  // body.
  if (!opts.strBodyFile) {
    strBody = opts.strBody.value_or(std::string());
    return true;
  }
  std::string strReason;
  if (ReadBodyFile(*opts.strBodyFile, opts.nMaxBodyBytes, strBody, strReason)) return true;
  Say("cannot read body file '" + *opts.strBodyFile + "': " + strReason);
  return false;
}

}  // namespace

int SendCommand(const Options& opts) {
  std::string strBody;
  if (!BodyOf(opts, strBody)) return kExitFailed;
  CLoadedModule module;
  if (!LoadModule(opts.strModule, module)) return kExitFailed;
  hostsvc::CSentRecorder sent;
  // This host runs no throttled thread, on purpose: the module's look for
  // one is no mistake to warn of.
  hostsvc::SetThrottledThreadCheck([](long) { return true; });
  // The host's own hot-threads request is answered by the sampler's library,
  // which its plug-in brings (having said why when it cannot).
  if (opts.strType == hotthreads::kHotThreadsType) ThreadSampler();
  int nStatus = kExitOk;
  if (module.Start()) {
    hostsvc::DefaultMsgTransmit().DeliverMsg(opts.strType, strBody);
    PrintSent(sent);
  } else {
    Say("the module did not start");
    nStatus = kExitFailed;
  }
  module.Stop();
  PrintSent(sent);
  return nStatus;
}

}  // namespace swhost
