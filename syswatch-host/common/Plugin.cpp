/*
 * Loads a shared object found by FileBesideProgram and returns the address of one named function
 * in it, or says why it cannot.
 */
#include "syswatch-host/common/Plugin.h"

#include <dlfcn.h>

#include <string>

#include "syswatch-host/common/Console.h"
#include "syswatch-host/common/ModuleLoader.h"

namespace swhost {

void* LoadPluginEntry(const char* pszFile, const char* pszEntry, const char* pszWhat) {
  const std::string strPath = FileBesideProgram(pszFile);
  if (strPath.empty()) {
    Say(std::string("cannot find the ") + pszWhat +
        " plug-in: this program cannot read where it is (/proc/self/exe)");
    return nullptr;
  }
  // RTLD_NOW makes a missing symbol fail here, where it can be reported, not at a later call;
  // RTLD_LOCAL keeps the plug-in's symbols out of later lookups.
  void* pHandle = dlopen(strPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  std::string strReason;
  void* pEntry = nullptr;
  if (!pHandle)
    strReason = DlReason(strPath);
  else if (!(pEntry = dlsym(pHandle, pszEntry)))
    strReason = std::string("it has no ") + pszEntry;
  if (!pEntry)
    Say(std::string("cannot load the ") + pszWhat + " plug-in '" + strPath + "': " + strReason);
  return pEntry;
}

}  // namespace swhost
