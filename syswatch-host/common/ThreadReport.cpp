/*
 * Requests the thread report by message and prints the recorded answers.
 */
#include "syswatch-host/common/ThreadReport.h"

#include <string>

#include "syswatch-host/common/Console.h"

namespace swhost {

void PrintThreadReport(hostsvc::CSentRecorder& sent) {
  hostsvc::DefaultMsgTransmit().DeliverMsg("T_MSG_SYS_INFO", "{\"op\":\"thread_info\"}");
  std::string strOut;
  // Take runs right after DeliverMsg, so only answers recorded by then are printed.
  for (const hostsvc::SentMsg& msg : sent.Take())
    if (msg.strType == "T_MSG_SYS_INFO_RSP") strOut += msg.strBody + '\n';
  PrintOut(strOut);
}

}  // namespace swhost
