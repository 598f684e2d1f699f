#include "syswatch-host/checkhost/CheckHostCommand.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>

#include "syswatch-host/common/ModuleLoader.h"
#include "syswatch-host/common/Options.h"

namespace swhost {

namespace {

// Statics the module defines itself but must share with the host: the
// loader binds the module to the host's definition when the host exports
// one; otherwise the module keeps its own copy, which stays null.
const char* const kHostStatics[] = {
    "_ZN10CSingletonI8CMonitorE11m_pInstanceE",  // CSingleton<CMonitor>::m_pInstance
};

std::set<std::string> DefinedBy(const CLibraryClosure& closure) {
  std::set<std::string> defined;
  for (const LoadedFile& file : closure.Files())
    defined.insert(file.elf.lDefined.begin(), file.elf.lDefined.end());
  return defined;
}

std::string Demangle(const std::string& strName) {
  int nStatus = 0;
  std::unique_ptr<char, void (*)(void*)> pName(
      abi::__cxa_demangle(strName.c_str(), nullptr, nullptr, &nStatus), std::free);
  return nStatus == 0 && pName ? std::string(pName.get()) : strName;
}

// The names in strLine come from file names and ELF contents: their control
// bytes could forge lines or drive the terminal.
void PrintLine(const std::string& strLine) { PrintOut(Printable(strLine) + '\n'); }

std::string Joined(const std::vector<std::string>& lPaths) {
  std::string strOut;
  for (const std::string& strPath : lPaths) strOut += (strOut.empty() ? "" : " ") + strPath;
  return strOut;
}

}  // namespace

bool CheckHost(const std::string& strModule, const std::vector<std::string>& lHost,
               const SearchPaths& paths, HostCheck& check, std::string& strReason) {
  // The module's own libraries (the C and C++ runtimes) satisfy what they
  // define; the host is asked for the rest.
  CLibraryClosure moduleClosure(paths);
  if (!moduleClosure.Add(strModule, strReason)) {
    strReason = "cannot read module '" + strModule + "': " + strReason;
    return false;
  }
  CLibraryClosure hostClosure(paths);
  for (const std::string& strPath : lHost) {
    if (!hostClosure.Add(strPath, strReason)) {
      strReason = "cannot read host file '" + strPath + "': " + strReason;
      return false;
    }
  }
  const ElfDynamic& module = moduleClosure.Files().front().elf;
  std::set<std::string> byRuntime = DefinedBy(moduleClosure);
  std::set<std::string> needed;
  for (const std::string& strName : module.lRequired)
    if (!byRuntime.count(strName)) needed.insert(strName);
  for (const char* pszStatic : kHostStatics)
    if (std::count(module.lDefined.begin(), module.lDefined.end(), pszStatic))
      needed.insert(pszStatic);

  std::set<std::string> byHost = DefinedBy(hostClosure);
  check = HostCheck();
  check.nNeeded = needed.size();
  for (const std::string& strName : needed)
    if (!byHost.count(strName)) check.lMissing.push_back(strName);
  check.lMissingLibraries = hostClosure.Missing();
  check.nFiles = hostClosure.Files().size();
  return true;
}

int CheckHostCommand(const Options& opts) {
  std::string strModule = opts.strModule.empty() ? DefaultModulePath() : opts.strModule;
  HostCheck check;
  std::string strReason;
  if (!CheckHost(strModule, opts.lHostPaths, SearchPaths::FromEnvironment(), check, strReason)) {
    Say(strReason);
    return kExitUsage;
  }
  std::vector<std::string> lNames;
  for (const std::string& strName : check.lMissing) lNames.push_back(Demangle(strName));
  std::sort(lNames.begin(), lNames.end());
  for (const std::string& strName : lNames) PrintLine("missing: " + strName);
  for (const MissingLibrary& lib : check.lMissingLibraries)
    PrintLine("library not found: " + lib.strName + " (needed by " + lib.strNeededBy + ")");
  std::string strHost = Joined(opts.lHostPaths);
  std::string strFiles = std::to_string(check.nFiles) + (check.nFiles == 1 ? " file" : " files");
  std::string strWhat =
      std::to_string(check.nNeeded) + " symbols that " + strModule + " takes from its host";
  bool bComplete = check.lMissing.empty() && check.lMissingLibraries.empty();
  if (bComplete) {
    PrintLine("complete: " + strHost + " (" + strFiles + ") defines all " + strWhat);
  } else {
    PrintLine("incomplete: " + strHost + " (" + strFiles + ") lacks " +
              std::to_string(check.lMissing.size()) + " of the " + strWhat +
              (check.lMissingLibraries.empty() ? "" : ", and libraries it needs are not found"));
  }
  return bComplete ? kExitOk : kExitFailed;
}

}  // namespace swhost
