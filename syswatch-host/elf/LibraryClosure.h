// The files the dynamic loader maps for a program and the libraries it
// dlopens, each library named by a file (DT_NEEDED) found as ld.so 2.36 on
// x86-64 finds it: a name that is loaded already (by the name it was loaded
// under, its path or its soname) is that file; a name with a slash is that
// path; otherwise the DT_RPATH of the naming file and of the files that led
// to it, then the program's (unless the naming file has a DT_RUNPATH),
// LD_LIBRARY_PATH, the naming file's DT_RUNPATH, ld.so.cache, then the
// default directories (neither of these two for a file linked with
// -z nodefaultlib). In each directory the glibc-hwcaps and legacy
// subdirectories come first. "$ORIGIN", "$LIB" and "$PLATFORM" (also in
// braces) are expanded; any other "$" is taken literally. A file of another
// class or machine is passed over; any other file that is found but cannot
// be loaded stops the search with an error, as it stops the loader; one that
// cannot be opened, for another reason than its absence or a permission, in
// a folder that exists, ends the list of folders it is in. Nothing
// is executed: every file is only read.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "syswatch-host/elf/ElfFile.h"

namespace swhost {

struct SearchPaths {
  std::vector<std::string> vecLibraryPath;  // LD_LIBRARY_PATH, in order
  std::string strCacheFile;                 // empty: none
  std::vector<std::string> vecDefaultDirs;  // also what -z nodefaultlib keeps out of the cache
  std::vector<std::string> vecSubdirs;      // tried in each directory before it, in order
  std::string strLib;                       // what "$LIB" stands for
  std::string strPlatform;                  // what "$PLATFORM" stands for

  // This process's LD_LIBRARY_PATH, /etc/ld.so.cache, the x86-64 system
  // directories of Debian's glibc, and the subdirectories and platform that
  // this machine's processor and glibc give.
  static SearchPaths FromEnvironment();
};

// The glibc-hwcaps subdirectories (best first) of the x86-64 levels this
// processor supports, as glibc rates them, and for glibc before 2.37 the
// legacy ones made of "tls", the platform and the hardware capabilities.
std::vector<std::string> HwcapSubdirs(bool bLegacy, const std::string& strPlatform,
                                      const std::vector<std::string>& vecLevels,
                                      const std::vector<std::string>& vecHwcaps);

struct LoadedFile {
  std::string strPath;  // where it was found; given files as given
  std::unique_ptr<CElfFile> pElf;
  int nLoader;  // index of the file that named it; -1 for a given file
};

// A library that the loader would fail on.
struct LoadProblem {
  std::string strName;      // as named
  std::string strNeededBy;  // the path of the file that names it
  std::string strPath;      // the file found that stops the loader; empty when none is found
  std::string strReason;    // why that file cannot be loaded
};

class CLibraryClosure {
 public:
  explicit CLibraryClosure(SearchPaths paths);

  // The first call adds the program: its interpreter, itself and what it
  // needs, which make the global scope. Each later call adds a library the
  // program loads with dlopen: with bGlobal (RTLD_GLOBAL) its search list
  // joins the global scope. False, with the reason, only when strPath itself
  // cannot be loaded; a library that cannot is recorded in Problems().
  bool Add(const std::string& strPath, bool bGlobal, std::string& strReason);

  const std::vector<LoadedFile>& Files() const { return m_vecFiles; }
  const std::vector<LoadProblem>& Problems() const { return m_vecProblems; }
  const std::vector<size_t>& GlobalScope() const { return m_vecGlobal; }
  // The file and, breadth first, all it needs: the scope a dlopened file
  // adds to the global one. Empty for a file that was not given.
  std::vector<size_t> SearchList(size_t nFile) const;
  // The loaded file known by strName (a name it was loaded under, its path
  // or its soname); -1 for none.
  int Known(const std::string& strName) const;

 private:
  // What a search for one name gives.
  struct Found {
    std::string strPath;
    std::unique_ptr<CElfFile> pElf;
    std::string strReason;             // a file that stops the loader: why
    ElfRead eLast = ElfRead::kAbsent;  // how the last file tried read
    std::string strLastReason;         // and why it did not
  };
  void MapNeeded(size_t nRoot);
  int Map(const std::string& strName, size_t nLoader);
  bool Search(const std::string& strName, size_t nLoader, Found& found);
  bool TryPath(const std::string& strPath, Found& found) const;
  bool TryDirs(const std::string& strList, const std::string& strOrigin, const std::string& strName,
               Found& found) const;
  std::vector<std::string> ExpandDirs(const std::vector<std::string>& vecDirs,
                                      const std::string& strOrigin) const;
  bool TryDirList(const std::vector<std::string>& vecDirs, const std::string& strName,
                  Found& found) const;
  bool TryRpaths(size_t nLoader, const std::string& strName, Found& found) const;
  bool TryCache(const std::string& strName, size_t nLoader, Found& found);
  std::string OriginOf(size_t nFile) const;
  std::string Expand(const std::string& strText, const std::string& strOrigin) const;
  int SameFile(const std::string& strPath) const;  // the mapped file it is; -1 for none
  // The file's index, a new one unless the same file is loaded already.
  size_t Record(const std::string& strPath, std::unique_ptr<CElfFile> pElf, int nLoader);
  void Problem(const std::string& strName, size_t nLoader, const std::string& strPath,
               const std::string& strReason);
  const std::map<std::string, std::string>& Cache();

  SearchPaths m_paths;
  std::vector<LoadedFile> m_vecFiles;
  std::vector<std::pair<dev_t, ino_t>> m_vecIds;  // of m_vecFiles, same order
  std::vector<LoadProblem> m_vecProblems;
  std::map<std::string, int> m_names;                   // name -> file; -1: failed, reported once
  std::map<size_t, std::vector<size_t>> m_searchLists;  // of the given files
  std::vector<size_t> m_vecGlobal;
  int m_nProgram = -1;
  std::string m_strProgramOrigin;
  std::map<std::string, std::string> m_cache;  // library name -> path
  bool m_bCacheRead = false;
};

// The x86-64 entries of an ld.so.cache image (the format of glibc 2.32 on):
// library name -> path as the loader picks it: the entry of the best
// glibc-hwcaps subdirectory of vecLevels (best first) when the name has one,
// else its first plain entry. Entries for legacy hardware capabilities are
// passed over. Empty when the image is not such a cache; out-of-bounds
// entries are dropped.
std::map<std::string, std::string> ParseLdCache(const std::string& strImage,
                                                const std::vector<std::string>& vecLevels);

}  // namespace swhost
