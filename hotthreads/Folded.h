// The folded-stack text that flame-graph tools read: one line per stack,
// frames outermost first separated by ';', a space, then the count.
#pragma once

#include <string>

#include "hotthreads/Sampler.h"

namespace hotthreads {

// The first frame of each line: the thread's name and id, "Busy-1/4242".
std::string ThreadFrame(const CThreadProfile& profile);

// A frame's text: its function, with ';' and line ends replaced so that the
// line stays one line of frames.
std::string FrameText(const CFrame& frame);

// The lines of profile's stacks, each ending in '\n'. A stack whose
// outermost frames were cut starts, after the thread, with "[truncated]";
// one whose frame chain broke off with "[incomplete]".
std::string FoldedLines(const CThreadProfile& profile);

}  // namespace hotthreads
