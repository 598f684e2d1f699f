// `check-host`: whether a host program defines every symbol the module takes
// from its host, read from the files alone: nothing is loaded or run.
#pragma once

#include <string>
#include <vector>

#include "syswatch-host/common/Options.h"
#include "syswatch-host/elf/LibraryClosure.h"

namespace swhost {

struct HostCheck {
  size_t nNeeded = 0;                             // symbols the module takes from its host
  std::vector<std::string> lMissing;              // of those, the ones the host lacks (mangled)
  std::vector<MissingLibrary> lMissingLibraries;  // named by the host, not found
  size_t nFiles = 0;                              // host files read
};

// Checks the host made of lHost (the program, then libraries it loads with
// RTLD_GLOBAL before the module) against the module at strModule. False, with
// the reason, when one of the files cannot be read as ELF.
bool CheckHost(const std::string& strModule, const std::vector<std::string>& lHost,
               const SearchPaths& paths, HostCheck& check, std::string& strReason);

int CheckHostCommand(const Options& opts);

}  // namespace swhost
