// The module's thread report, as run and simulate print it at their end.
#pragma once

#include "hostsvc/MsgTransmit.h"

namespace swhost {

// Asks the module for its thread report through the host's transmitter and
// prints it, one line of JSON, on standard output.
void PrintThreadReport(hostsvc::CSentRecorder& sent);

}  // namespace swhost
