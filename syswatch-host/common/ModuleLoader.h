// A module loaded into this process with dlopen. Its host symbols bind from
// this process, which links the host services.
#pragma once

#include <optional>
#include <string>

#include "module/ModuleBase.h"

namespace swhost {

// Where the module is by default: FileBesideProgram of libModuleSysWatch.so.
std::string DefaultModulePath();
// strFile beside the program, in its parent folder (a build keeps the
// program one folder down), or else where an install puts the module,
// relative to the program. Empty, with errno set, when the program cannot
// read where it is (/proc/self/exe, e.g. without /proc).
std::string FileBesideProgram(const std::string& strFile);

// dlerror()'s text after a dlopen of strPath, without the path it starts
// with (the caller names it already).
std::string DlReason(const std::string& strPath);

// The file that a module named on the command line is: a name without a
// slash is the file of that name in the working folder ("./NAME"), never one
// searched for on the library path, as dlopen would search for it.
std::string ModuleFile(const std::string& strPath);

// The name of a file this process runs from (its program, a library it
// loaded, any other file it maps, as /proc/self/maps lists them) that
// strPath names too, in any spelling or through links; nothing when none.
// Writing there would change code as it runs.
std::optional<std::string> LoadedFileAt(const std::string& strPath);

class CLoadedModule {
 public:
  CLoadedModule() = default;
  ~CLoadedModule();  // stops and removes a started module, then unloads it

  // Loads the file and binds GetModuleBase and RemoveModule. False, with
  // the reason, when the file is missing, no regular file, no shared
  // library, malformed or truncated (a loaded segment past its end), or
  // lacks them.
  bool Load(const std::string& strPath, std::string& strReason);
  // GetModuleBase, then StartWork; StartWork's result.
  bool Start();
  // StopWork, then RemoveModule, once after Start.
  void Stop();

 private:
  CLoadedModule(const CLoadedModule&) = delete;
  CLoadedModule& operator=(const CLoadedModule&) = delete;
  bool Bind(const char* pszName, void*& pFn, std::string& strReason);

  void* m_pHandle = nullptr;
  GetModuleBaseFn m_pfnGetModuleBase = nullptr;
  RemoveModuleFn m_pfnRemoveModule = nullptr;
  IModuleBase* m_pModule = nullptr;  // from Start to Stop
};

// Loads the module given in strPath (empty: the default one); on failure
// says why on standard error.
bool LoadModule(const std::string& strPath, CLoadedModule& module);

}  // namespace swhost
