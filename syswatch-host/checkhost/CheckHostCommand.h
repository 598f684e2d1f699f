// `check-host`: whether a host program can load and run the module, read
// from the files alone (nothing is loaded or run): the loader's view of the
// host with the module dlopened (RTLD_NOW) into it: every library found,
// every version needed defined, every symbol that a relocation of the
// module or of the libraries it brings binds defined in the host's global
// scope or the module's own, and the statics the module shares with its
// host exported by the host.
#pragma once

#include <string>
#include <vector>

#include "syswatch-host/common/Options.h"
#include "syswatch-host/elf/LibraryClosure.h"

namespace swhost {

struct MissingSymbol {
  std::string strName;      // mangled
  std::string strVersion;   // empty: unversioned
  std::string strNeededBy;  // the file whose relocation binds it
  bool bFromHost = false;   // one of the module's imports from its host, or a shared static
};

struct MissingVersion {
  std::string strVersion;
  std::string strFile;      // the library that lacks it
  std::string strNeededBy;  // the file that needs it
};

struct HostCheck {
  size_t nImports = 0;                      // symbols the module takes from its host
  std::vector<std::string> vecStatics;      // statics it shares with its host (mangled)
  std::vector<MissingSymbol> vecMissing;    // unbound: imports, statics, then the runtime's
  std::vector<LoadProblem> vecLibraries;    // libraries not found or that cannot be loaded
  std::vector<MissingVersion> vecVersions;  // versions needed and not defined
  size_t nFiles = 0;                        // host files read
};

// Checks the host made of vecHost (the program, then libraries it loads with
// RTLD_GLOBAL before the module) against the module at strModule, a path as
// `run` takes it (ModuleFile: a name without a slash is in the working
// folder), read as dlopen of that path reads it. False, with
// the reason, when one of the given files cannot be loaded at all.
bool CheckHost(const std::string& strModule, const std::vector<std::string>& vecHost,
               const SearchPaths& paths, HostCheck& check, std::string& strReason);

// A symbol name as the integration guide writes it: demangled, with
// std::string and std::vector<std::string> short and without ABI tags; a
// name too long to show is cut, with its length.
std::string ShownName(const std::string& strMangled);

int CheckHostCommand(const Options& opts);

}  // namespace swhost
