#include "syswatch-host/SendCommand.h"

#include <cstdio>
#include <mutex>
#include <vector>

#include "hostsvc/MsgTransmit.h"
#include "syswatch-host/BodyInput.h"
#include "syswatch-host/Console.h"
#include "syswatch-host/ModuleLoader.h"

namespace host {

namespace {

// Collects what the module transmits, from whichever thread sends it.
class CSentLines {
 public:
  CSentLines() {
    hostsvc::DefaultMsgTransmit().SetListener([this](const hostsvc::SentMsg& msg) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_lLines.push_back(msg.strType + '\t' + msg.strBody + '\n');
      return true;
    });
  }
  ~CSentLines() { hostsvc::DefaultMsgTransmit().SetListener(nullptr); }

  // Prints, one per line, the messages sent since the last call.
  void Print() {
    std::vector<std::string> lLines;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      lLines.swap(m_lLines);
    }
    for (const std::string& strLine : lLines) fwrite(strLine.data(), 1, strLine.size(), stdout);
    fflush(stdout);
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_lLines;  // guarded by m_mutex
};

bool BodyOf(const Options& opts, std::string& strBody) {
  if (!opts.strBodyFile) {
    strBody = opts.strBody.value_or(std::string());
    return true;
  }
  std::string strReason;
  if (ReadBodyFile(*opts.strBodyFile, strBody, strReason)) return true;
  Say("cannot read body file '" + *opts.strBodyFile + "': " + strReason);
  return false;
}

}  // namespace

int SendCommand(const Options& opts) {
  std::string strBody;
  if (!BodyOf(opts, strBody)) return kExitFailed;
  CLoadedModule module;
  if (!LoadModule(opts.strModule, module)) return kExitFailed;
  CSentLines sent;
  int nStatus = kExitOk;
  if (module.Start()) {
    hostsvc::DefaultMsgTransmit().DeliverMsg(opts.strType, strBody);
    sent.Print();
  } else {
    Say("the module did not start");
    nStatus = kExitFailed;
  }
  module.Stop();
  sent.Print();
  return nStatus;
}

}  // namespace host
