// The picture of a trace, drawn by gnuplot (Debian's gnuplot-nox): the
// process's and the throttled thread's load over time, and the sleep ratio
// on a second axis.
//
// No file name reaches gnuplot: it runs without a shell, with a fixed
// argument list, reads its script (fixed text and the trace's numbers) from
// a pipe and writes the picture into another; this program checks the
// picture and writes it into the file itself.
#pragma once

#include <cstdio>
#include <string>

namespace swhost {

// Draws the trace read from pTrace (CSV as CTraceFile writes it, header
// first) into the PNG file strPng, created only once the picture is drawn.
// False, with the reason, when the trace has no rows, gnuplot failed or drew
// no picture, or the file could not be written.
bool DrawPlot(FILE* pTrace, const std::string& strPng, std::string& strReason);

}  // namespace swhost
