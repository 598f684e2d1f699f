// The output files that run and simulate name, checked and opened: checked
// before the module is loaded, so that a long run does not end in a file
// that cannot be written, and opened as the run starts.
#pragma once

#include "syswatch-host/common/Options.h"
#include "syswatch-host/common/Plot.h"
#include "syswatch-host/common/Trace.h"

namespace swhost {

// The files named on the command line, left as they are until the run
// starts; on failure says why.
bool CheckOutputs(const Options& opts);
// The trace, and the plot's rows in a temporary file, opened as the run
// starts; on failure says why.
// bReplacing: the trace as CTraceFile::OpenReplacing opens it.
bool OpenOutputs(const Options& opts, CTraceFile& trace, CPlotOutput& plot,
                 bool bReplacing = false);

}  // namespace swhost
