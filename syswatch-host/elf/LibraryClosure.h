// The files the dynamic loader would map for a program: the given ones and,
// breadth first, every library they name (DT_NEEDED), each found as ld.so
// finds it: a name with a slash as that path; otherwise the DT_RPATH of the
// naming file and of the files that led to it (unless the naming file has a
// DT_RUNPATH), LD_LIBRARY_PATH, the naming file's DT_RUNPATH, ld.so.cache,
// then the default directories. "$ORIGIN" in a path is the directory of the
// file that holds it; a path with another dynamic string token is skipped. A
// file that is not a 64-bit x86-64 ELF file is passed over, as the loader
// does. Nothing is executed: every file is only read.
#pragma once

#include <sys/types.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "syswatch-host/elf/ElfFile.h"

namespace swhost {

struct SearchPaths {
  std::vector<std::string> lLibraryPath;  // LD_LIBRARY_PATH, in order
  std::string strCacheFile;               // empty: none
  std::vector<std::string> lDefaultDirs;

  // This process's LD_LIBRARY_PATH, /etc/ld.so.cache and the x86-64 system
  // directories.
  static SearchPaths FromEnvironment();
};

struct LoadedFile {
  std::string strPath;
  ElfDynamic elf;
  int nLoader;  // index of the file that named it; -1 for a given file
};

struct MissingLibrary {
  std::string strName;
  std::string strNeededBy;  // the path of the file that names it
};

class CLibraryClosure {
 public:
  explicit CLibraryClosure(SearchPaths paths);

  // Adds strPath and everything it needs that is not mapped yet. False, with
  // the reason, only when strPath itself cannot be read; a library that
  // cannot be found is recorded in Missing().
  bool Add(const std::string& strPath, std::string& strReason);

  const std::vector<LoadedFile>& Files() const { return m_lFiles; }
  const std::vector<MissingLibrary>& Missing() const { return m_lMissing; }

 private:
  // Maps the needs of m_lFiles[nFirst] and of all that follow, breadth first.
  void AddNeeded(size_t nFirst);
  bool IsMapped(const std::string& strName) const;
  // Where the loader would find strName named by m_lFiles[nLoader]; false when
  // nowhere. elf receives the file.
  bool Find(const std::string& strName, int nLoader, std::string& strPath, ElfDynamic& elf);
  bool TryDirs(const std::vector<std::string>& lDirs, const std::string& strOrigin,
               const std::string& strName, std::string& strPath, ElfDynamic& elf) const;
  bool TryRpaths(int nLoader, const std::string& strName, std::string& strPath,
                 ElfDynamic& elf) const;
  // Records the file unless the same file is mapped already. True when new.
  bool Record(const std::string& strPath, ElfDynamic elf, int nLoader);
  const std::map<std::string, std::string>& Cache();

  SearchPaths m_paths;
  std::vector<LoadedFile> m_lFiles;
  std::vector<std::pair<dev_t, ino_t>> m_lIds;  // of m_lFiles, same order
  std::vector<MissingLibrary> m_lMissing;
  std::set<std::string> m_names;  // names the mapped files were loaded under, and their sonames
  std::map<std::string, std::string> m_cache;  // library name -> path
  bool m_bCacheRead = false;
};

// The x86-64 entries of an ld.so.cache image (the format of glibc 2.32 on):
// library name -> path, the first entry of a name winning. Empty when the
// image is not such a cache; out-of-bounds entries are dropped.
std::map<std::string, std::string> ParseLdCache(const std::string& strImage);

}  // namespace swhost
