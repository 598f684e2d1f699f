#include "syswatch-host/elf/LibraryClosure.h"

#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace swhost {

namespace {

// An empty element is the current directory, as ld.so reads it; an empty
// list has no elements.
std::vector<std::string> SplitSearchPath(const std::string& strList, const char* pszSeparators) {
  std::vector<std::string> lDirs;
  if (strList.empty()) return lDirs;
  size_t nStart = 0;
  while (true) {
    size_t nEnd = strList.find_first_of(pszSeparators, nStart);
    std::string strDir = strList.substr(nStart, nEnd == std::string::npos ? nEnd : nEnd - nStart);
    lDirs.push_back(strDir.empty() ? "." : strDir);
    if (nEnd == std::string::npos) return lDirs;
    nStart = nEnd + 1;
  }
}

std::string DirOf(const std::string& strPath) {
  size_t nSlash = strPath.rfind('/');
  if (nSlash == std::string::npos) return ".";
  return nSlash == 0 ? "/" : strPath.substr(0, nSlash);
}

std::string Absolute(const std::string& strPath) {
  char szReal[PATH_MAX];
  return realpath(strPath.c_str(), szReal) ? std::string(szReal) : strPath;
}

// "$ORIGIN" and "${ORIGIN}" replaced; false for a directory with any other
// dynamic string token, which is skipped.
bool ExpandOrigin(const std::string& strDir, const std::string& strOrigin, std::string& strOut) {
  strOut.clear();
  for (size_t i = 0; i < strDir.size();) {
    if (strDir[i] != '$') {
      strOut += strDir[i++];
    } else if (strDir.compare(i, 7, "$ORIGIN") == 0) {
      strOut += strOrigin;
      i += 7;
    } else if (strDir.compare(i, 9, "${ORIGIN}") == 0) {
      strOut += strOrigin;
      i += 9;
    } else {
      return false;
    }
  }
  return true;
}

bool ReadSmallFile(const std::string& strPath, std::string& strData) {
  constexpr std::streamoff kMaxCache = 64 << 20;
  std::ifstream in(strPath, std::ios::binary);
  if (!in || !in.seekg(0, std::ios::end)) return false;
  std::streamoff nSize = in.tellg();
  if (nSize < 0 || nSize > kMaxCache || !in.seekg(0)) return false;
  strData.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

template <class T>
T ReadAt(const std::string& strImage, size_t nOffset) {
  T value;
  std::memcpy(&value, strImage.data() + nOffset, sizeof(T));
  return value;
}

// A NUL-terminated string at nOffset; false when it runs off the image.
bool CacheString(const std::string& strImage, uint32_t nOffset, std::string& str) {
  if (nOffset >= strImage.size()) return false;
  size_t nEnd = strImage.find('\0', nOffset);
  if (nEnd == std::string::npos) return false;
  str = strImage.substr(nOffset, nEnd - nOffset);
  return true;
}

}  // namespace

SearchPaths SearchPaths::FromEnvironment() {
  SearchPaths paths;
  if (const char* pszPath = getenv("LD_LIBRARY_PATH"))
    paths.lLibraryPath = SplitSearchPath(pszPath, ":;");
  paths.strCacheFile = "/etc/ld.so.cache";
  paths.lDefaultDirs = {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib", "/usr/lib"};
  return paths;
}

std::map<std::string, std::string> ParseLdCache(const std::string& strImage) {
  // Header: magic and version (20 bytes), entry count, string table size,
  // flags, extension offset, reserved: 48 bytes. Entries: flags, name
  // offset, path offset, OS version, hardware capabilities: 24 bytes.
  static const char kMagic[] = "glibc-ld.so.cache1.1";
  constexpr size_t kHeader = 48, kEntry = 24;
  constexpr uint32_t kX8664Libc6 = 0x0303, kFlagMask = 0xffff;
  std::map<std::string, std::string> cache;
  if (strImage.size() < kHeader || strImage.compare(0, sizeof(kMagic) - 1, kMagic) != 0)
    return cache;
  uint32_t nEntries = ReadAt<uint32_t>(strImage, 20);
  if (nEntries > (strImage.size() - kHeader) / kEntry) return cache;
  for (uint32_t i = 0; i < nEntries; ++i) {
    size_t nAt = kHeader + i * kEntry;
    if ((ReadAt<uint32_t>(strImage, nAt) & kFlagMask) != kX8664Libc6) continue;
    std::string strName, strPath;
    if (CacheString(strImage, ReadAt<uint32_t>(strImage, nAt + 4), strName) &&
        CacheString(strImage, ReadAt<uint32_t>(strImage, nAt + 8), strPath))
      cache.emplace(strName, strPath);
  }
  return cache;
}

CLibraryClosure::CLibraryClosure(SearchPaths paths) : m_paths(std::move(paths)) {}

bool CLibraryClosure::Add(const std::string& strPath, std::string& strReason) {
  ElfDynamic elf;
  if (!ReadElfFile(strPath, elf, strReason)) return false;
  m_names.insert(strPath);
  size_t nFirst = m_lFiles.size();
  if (Record(Absolute(strPath), std::move(elf), -1)) AddNeeded(nFirst);
  return true;
}

void CLibraryClosure::AddNeeded(size_t nFirst) {
  for (size_t i = nFirst; i < m_lFiles.size(); ++i) {
    const std::vector<std::string> lNeeded = m_lFiles[i].elf.lNeeded;  // m_lFiles grows
    for (const std::string& strName : lNeeded) {
      if (IsMapped(strName)) continue;
      std::string strPath;
      ElfDynamic elf;
      if (Find(strName, static_cast<int>(i), strPath, elf)) {
        m_names.insert(strName);
        Record(strPath, std::move(elf), static_cast<int>(i));
      } else {
        m_names.insert(strName);  // reported once
        m_lMissing.push_back({strName, m_lFiles[i].strPath});
      }
    }
  }
}

bool CLibraryClosure::IsMapped(const std::string& strName) const {
  return m_names.count(strName) > 0;
}

bool CLibraryClosure::Find(const std::string& strName, int nLoader, std::string& strPath,
                           ElfDynamic& elf) {
  std::string strReason;
  if (strName.find('/') != std::string::npos) {
    strPath = strName;
    return ReadElfFile(strPath, elf, strReason);
  }
  const LoadedFile& loader = m_lFiles[nLoader];
  const std::string strOrigin = DirOf(loader.strPath);
  if (!loader.elf.bHasRunpath && TryRpaths(nLoader, strName, strPath, elf)) return true;
  // $ORIGIN in LD_LIBRARY_PATH is the program's directory.
  if (TryDirs(m_paths.lLibraryPath, DirOf(m_lFiles[0].strPath), strName, strPath, elf)) return true;
  if (TryDirs(SplitSearchPath(loader.elf.strRunpath, ":"), strOrigin, strName, strPath, elf))
    return true;
  auto cached = Cache().find(strName);
  if (cached != Cache().end() && ReadElfFile(cached->second, elf, strReason)) {
    strPath = cached->second;
    return true;
  }
  return TryDirs(m_paths.lDefaultDirs, strOrigin, strName, strPath, elf);
}

// The RPATH of the naming file, of the file that named it and so on up, then
// of the first given file (the program).
bool CLibraryClosure::TryRpaths(int nLoader, const std::string& strName, std::string& strPath,
                                ElfDynamic& elf) const {
  bool bProgramSeen = false;
  for (int i = nLoader; i >= 0; i = m_lFiles[i].nLoader) {
    bProgramSeen = bProgramSeen || i == 0;
    const LoadedFile& file = m_lFiles[i];
    if (TryDirs(SplitSearchPath(file.elf.strRpath, ":"), DirOf(file.strPath), strName, strPath,
                elf))
      return true;
  }
  if (bProgramSeen || m_lFiles[0].elf.bHasRunpath) return false;
  return TryDirs(SplitSearchPath(m_lFiles[0].elf.strRpath, ":"), DirOf(m_lFiles[0].strPath),
                 strName, strPath, elf);
}

bool CLibraryClosure::TryDirs(const std::vector<std::string>& lDirs, const std::string& strOrigin,
                              const std::string& strName, std::string& strPath,
                              ElfDynamic& elf) const {
  std::string strReason;
  for (const std::string& strDir : lDirs) {
    std::string strExpanded;
    if (!ExpandOrigin(strDir, strOrigin, strExpanded)) continue;
    std::string strCandidate = strExpanded + '/' + strName;
    if (ReadElfFile(strCandidate, elf, strReason)) {
      strPath = strCandidate;
      return true;
    }
  }
  return false;
}

bool CLibraryClosure::Record(const std::string& strPath, ElfDynamic elf, int nLoader) {
  struct stat st;
  std::pair<dev_t, ino_t> id{0, 0};
  if (stat(strPath.c_str(), &st) == 0) id = {st.st_dev, st.st_ino};
  for (const auto& seen : m_lIds)
    if (id.second != 0 && seen == id) return false;
  if (!elf.strSoname.empty()) m_names.insert(elf.strSoname);
  m_lIds.push_back(id);
  m_lFiles.push_back({strPath, std::move(elf), nLoader});
  return true;
}

const std::map<std::string, std::string>& CLibraryClosure::Cache() {
  if (!m_bCacheRead) {
    m_bCacheRead = true;
    std::string strImage;
    if (!m_paths.strCacheFile.empty() && ReadSmallFile(m_paths.strCacheFile, strImage))
      m_cache = ParseLdCache(strImage);
  }
  return m_cache;
}

}  // namespace swhost
