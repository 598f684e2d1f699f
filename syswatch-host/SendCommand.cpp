/*
 * Delivers one message to a freshly started module and prints what it sends in reply, as type, tab
 * and body. The body is read before the module is loaded, so an unreadable file ends the command
 * early.
 */
#include "syswatch-host/SendCommand.h"

#include <cstdio>

#include "hostsvc/MsgTransmit.h"
#include "syswatch-host/BodyInput.h"
#include "syswatch-host/Console.h"
#include "syswatch-host/ModuleLoader.h"

namespace host {

namespace {

// Prints, one per line, the messages sent since the last call.
void PrintSent(hostsvc::CSentRecorder& sent) {
  for (const hostsvc::SentMsg& msg : sent.Take()) {
    std::string strLine = msg.strType + '\t' + msg.strBody + '\n';
    fwrite(strLine.data(), 1, strLine.size(), stdout);
  }
  fflush(stdout);
}

bool BodyOf(const Options& opts, std::string& strBody) {
  if (!opts.strBodyFile) {
    // With neither a file nor a body given, an empty body is sent.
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
  int nStatus = kExitOk;
  if (module.Start()) {
    hostsvc::DefaultMsgTransmit().DeliverMsg(opts.strType, strBody);
    PrintSent(sent);
  } else {
    Say("the module did not start");
    nStatus = kExitFailed;
  }
  // Stop also follows a failed Start.
  module.Stop();
  // Catches what was sent since the first print, such as during the stop.
  PrintSent(sent);
  return nStatus;
}

}  // namespace host
