// What the program says to the person running it: one line on standard
// error, prefixed with the program's name (standard output carries data).
#pragma once

#include <string>

namespace host {

// Control bytes in strLine (a newline in a file name, a terminal's escape
// sequence) are written as \xNN, so that it stays one plain line.
void Say(const std::string& strLine);

// Holds descriptors 0 to 2 open, so that no file the program opens later
// takes one of their numbers. One that was closed gets /dev/null opened for
// reading only: reads see an end, writes fail as on a closed descriptor.
void HoldStandardDescriptors();

// Flushes and closes standard output. nStatus when that succeeded; else
// says why and returns kExitFailed (or nStatus when that is a failure already).
int FinishStandardOutput(int nStatus);

}  // namespace host
