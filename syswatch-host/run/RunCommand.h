// `run`: the module at work in this process, next to the host's throttled
// thread, until a signal or the duration ends it.
#pragma once

#include "hostsvc/MsgTransmit.h"
#include "syswatch-host/common/Options.h"
#include "syswatch-host/common/Plot.h"
#include "syswatch-host/common/Trace.h"

namespace swhost {

int RunCommand(const Options& opts);

// What `run` shares with `simulate`.

// The files named on the command line, checked before the module is loaded
// so that a long run does not end in a file that cannot be written, and
// left as they are until the run starts; on failure says why.
bool CheckOutputs(const Options& opts);
// The trace, and the plot's rows in a temporary file, opened as the run
// starts; on failure says why.
// bReplacing: the trace as CTraceFile::OpenReplacing opens it.
bool OpenOutputs(const Options& opts, CTraceFile& trace, CPlotOutput& plot,
                 bool bReplacing = false);
// Asks the module for its thread report through the host's transmitter and
// prints it, one line of JSON, on standard output.
void PrintThreadReport(hostsvc::CSentRecorder& sent);

}  // namespace swhost
