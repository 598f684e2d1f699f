// The picture of a trace, drawn by gnuplot (Debian's gnuplot-nox): the
// process's and the throttled thread's load over time, and the sleep ratio
// on a second axis.
#pragma once

#include <string>
#include <vector>

#include "syswatch-host/Trace.h"

namespace host {

// The gnuplot script that draws lRows into the PNG file strPng.
std::string PlotScript(const std::vector<TraceRow>& lRows, const std::string& strPng);

// Runs gnuplot on that script. False, with the reason, when it failed.
bool DrawPlot(const std::vector<TraceRow>& lRows, const std::string& strPng,
              std::string& strReason);

}  // namespace host
