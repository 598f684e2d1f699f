// Routes the module's times() and its scan of the task directory to the
// active SimHost. Linked into the executable itself (a test, or
// syswatch-host), so that these definitions win over libc's and over a
// sanitizer's interceptors; every call that the script does not cover, and
// every call while no SimHost exists, goes on to libc.
#include <dirent.h>
#include <dlfcn.h>
#include <sys/times.h>

#include "simhost/SimHost.h"

namespace {

template <class Fn>
Fn Next(const char* pszName) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, pszName));
}

}  // namespace

extern "C" clock_t times(tms* pBuf) {
  if (simhost::SimHost* pHost = simhost::SimHost::Active()) return pHost->Times(pBuf);
  static auto real = Next<clock_t (*)(tms*)>("times");
  return real(pBuf);
}

extern "C" DIR* opendir(const char* pszPath) {
  if (simhost::SimHost* pHost = simhost::SimHost::Active()) {
    bool bHandled;
    DIR* pDir = pHost->OpenDir(pszPath, &bHandled);
    if (bHandled) return pDir;
  }
  static auto real = Next<DIR* (*)(const char*)>("opendir");
  return real(pszPath);
}

extern "C" dirent* readdir(DIR* pDir) {
  if (simhost::SimHost* pHost = simhost::SimHost::Active()) {
    bool bHandled;
    dirent* pEntry = pHost->ReadDir(pDir, &bHandled);
    if (bHandled) return pEntry;
  }
  static auto real = Next<dirent* (*)(DIR*)>("readdir");
  return real(pDir);
}

extern "C" int closedir(DIR* pDir) {
  if (simhost::SimHost* pHost = simhost::SimHost::Active()) {
    if (pHost->CloseDir(pDir)) return 0;
  }
  static auto real = Next<int (*)(DIR*)>("closedir");
  return real(pDir);
}
