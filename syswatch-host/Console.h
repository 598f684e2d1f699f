// What the program says to the person running it: one line on standard
// error, prefixed with the program's name (standard output carries data).
#pragma once

#include <string>

namespace host {

void Say(const std::string& strLine);

}  // namespace host
