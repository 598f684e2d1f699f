/*
 * Finds the module's file, checks it, loads it and runs its life cycle. LoadModule picks the path
 * and reports failure; Load checks the file, opens it and binds its two entry points, which Start
 * and Stop then call. The order is Load, Start, Stop, and the destructor stops and closes whatever
 * is left. LoadedFileAt separately tells whether a path is a file mapped into this process.
 */
#include "syswatch-host/common/ModuleLoader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

#include "hostsvc/ErrnoText.h"
#include "syswatch-host/common/Console.h"
#include "syswatch-host/elf/ElfFile.h"

namespace swhost {

namespace {

const char kModuleFile[] = "libModuleSysWatch.so";

// "/usr/bin" gives "/usr"; "/usr", or a path without a slash, gives "/".
std::string DirOf(const std::string& strPath) {
  size_t nSlash = strPath.rfind('/');
  return nSlash == std::string::npos || nSlash == 0 ? "/" : strPath.substr(0, nSlash);
}

std::string ExePath() {
  char szPath[4096];
  ssize_t n = readlink("/proc/self/exe", szPath, sizeof(szPath) - 1);
  return n > 0 ? std::string(szPath, n) : std::string();
}

// dlopen would wait on a FIFO for a writer, with the stop signals taken.
bool IsRegularFile(const std::string& strPath, std::string& strReason) {
  // O_NONBLOCK lets the open of a FIFO return at once instead of waiting for a writer.
  int nFd = open(strPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  bool bStat = nFd >= 0 && fstat(nFd, &st) == 0;
  // Read before close, which may change errno.
  if (!bStat) strReason = hostsvc::ErrnoText(errno);
  if (nFd >= 0) close(nFd);
  if (bStat && !S_ISREG(st.st_mode)) strReason = "not a regular file";
  return bStat && S_ISREG(st.st_mode);
}

}  // namespace

// Call once, right after the failed call, as dlerror clears the error it returns. The leading path
// is cut because callers name the file themselves; an error about another library keeps its name.
std::string DlReason(const std::string& strPath) {
  const char* pszError = dlerror();
  std::string strError = pszError ? pszError : "unknown error";
  std::string strPrefix = strPath + ": ";
  if (strError.compare(0, strPrefix.size(), strPrefix) == 0) strError.erase(0, strPrefix.size());
  return strError;
}

std::string DefaultModulePath() { return FileBesideProgram(kModuleFile); }

std::string FileBesideProgram(const std::string& strFile) {
  std::string strExe = ExePath();
  // LoadModule reports errno for this empty result, so nothing that changes it should come
  // between.
  if (strExe.empty()) return std::string();
  std::string strDir = DirOf(strExe);
  std::string strBeside = strDir + '/' + strFile;
  std::string strAbove = DirOf(strDir) + '/' + strFile;
  std::string strInstalled = strDir + "/" SYSWATCH_MODULE_FROM_BINDIR "/" + strFile;
  if (access(strBeside.c_str(), F_OK) == 0) return strBeside;
  if (access(strAbove.c_str(), F_OK) == 0) return strAbove;
  // Returned without checking that it exists, so a later load error names this path.
  return strInstalled;
}

std::optional<std::string> LoadedFileAt(const std::string& strPath) {
  struct stat st;
  // A path that does not exist yet cannot be a mapped file.
  if (stat(strPath.c_str(), &st) != 0) return std::nullopt;
  // "ADDRESSES PERMS OFFSET MAJOR:MINOR INODE PATH": the path is the rest of
  // the line from its first '/' (a mapping without a file has none).
  std::ifstream maps("/proc/self/maps");
  for (std::string strLine; std::getline(maps, strLine);) {
    const size_t nPath = strLine.find('/');
    if (nPath == std::string::npos) continue;
    unsigned int nMajor = 0, nMinor = 0;
    unsigned long nInode = 0;
    // Device numbers are hexadecimal and the inode decimal: "08:01 1234" reads as 8, 1 and 1234.
    const bool bRead =
        sscanf(strLine.c_str(), "%*s %*s %*s %x:%x %lu", &nMajor, &nMinor, &nInode) == 3;
    const std::string strMapped = strLine.substr(nPath);
    struct stat stMapped;
    // Both ways: on some file systems (overlayfs) the map's numbers are the
    // layer's, not those stat gives.
    if ((bRead && nInode == st.st_ino && nMajor == major(st.st_dev) &&
         nMinor == minor(st.st_dev)) ||
        (stat(strMapped.c_str(), &stMapped) == 0 && stMapped.st_dev == st.st_dev &&
         stMapped.st_ino == st.st_ino))
      return strMapped;
  }
  return std::nullopt;
}

CLoadedModule::~CLoadedModule() {
  // Must come before dlclose, since stopping runs code that dlclose may unmap.
  Stop();
  if (m_pHandle) dlclose(m_pHandle);
}

// dlopen searches the library directories for a name without a slash, so "m.so" becomes "./m.so"
// and the file checked is the file loaded.
std::string ModuleFile(const std::string& strPath) {
  return strPath.find('/') == std::string::npos ? "./" + strPath : strPath;
}

bool CLoadedModule::Load(const std::string& strPath, std::string& strReason) {
  const std::string strFile = ModuleFile(strPath);
  if (!IsRegularFile(strFile, strReason)) return false;
  // dlopen maps a truncated file and dies of SIGBUS reading it.
  std::unique_ptr<CElfFile> pElf;
  if (CElfFile::Read(strFile, pElf, strReason) != ElfRead::kOk) return false;
  // RTLD_NOW makes an undefined function fail here, with a reason, rather than at its first call;
  // RTLD_LOCAL keeps the module's symbols from libraries loaded later.
  m_pHandle = dlopen(strFile.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!m_pHandle) {
    strReason = DlReason(strFile);
    return false;
  }
  void* pGet = nullptr;
  void* pRemove = nullptr;
  // On failure the handle stays open until the destructor, and Start must not be called.
  if (!Bind("GetModuleBase", pGet, strReason) || !Bind("RemoveModule", pRemove, strReason))
    return false;
  m_pfnGetModuleBase = reinterpret_cast<GetModuleBaseFn>(pGet);
  m_pfnRemoveModule = reinterpret_cast<RemoveModuleFn>(pRemove);
  return true;
}

bool CLoadedModule::Bind(const char* pszName, void*& pFn, std::string& strReason) {
  pFn = dlsym(m_pHandle, pszName);
  if (!pFn) strReason = std::string("it has no entry point ") + pszName;
  return pFn != nullptr;
}

bool CLoadedModule::Start() {
  // Kept even when StartWork fails, so Stop still calls StopWork and RemoveModule.
  m_pModule = m_pfnGetModuleBase();
  return m_pModule && m_pModule->StartWork();
}

void CLoadedModule::Stop() {
  if (!m_pModule) return;
  m_pModule->StopWork();
  m_pfnRemoveModule();
  // Makes a second Stop, such as the destructor's, do nothing.
  m_pModule = nullptr;
}

bool LoadModule(const std::string& strPath, CLoadedModule& module) {
  std::string strFile = strPath.empty() ? DefaultModulePath() : strPath;
  if (strFile.empty()) {
    Say(std::string("cannot find the module: this program cannot read where it is "
                    "(/proc/self/exe: ") +
        hostsvc::ErrnoText(errno) + "); name it with --module");
    return false;
  }
  std::string strReason;
  if (module.Load(strFile, strReason)) return true;
  Say("cannot load module '" + strFile + "': " + strReason);
  return false;
}

}  // namespace swhost
