#include "syswatch-host/elf/LibraryClosure.h"

#include <cpuid.h>
#include <gnu/libc-version.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

namespace swhost {

namespace {

// An empty element is the current directory, as ld.so reads it; an empty
// list has no elements.
std::vector<std::string> SplitSearchPath(const std::string& strList, const char* pszSeparators) {
  std::vector<std::string> vecDirs;
  if (strList.empty()) return vecDirs;
  size_t nStart = 0;
  while (true) {
    size_t nEnd = strList.find_first_of(pszSeparators, nStart);
    vecDirs.push_back(strList.substr(nStart, nEnd == std::string::npos ? nEnd : nEnd - nStart));
    if (nEnd == std::string::npos) return vecDirs;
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

// A directory as the loader joins it with a name: trailing slashes dropped,
// one added; the empty directory is the current one.
std::string DirPrefix(const std::string& strDir) {
  if (strDir.empty()) return std::string();
  size_t nEnd = strDir.size();
  while (nEnd > 1 && strDir[nEnd - 1] == '/') --nEnd;
  std::string strOut = strDir.substr(0, nEnd);
  return strOut.back() == '/' ? strOut : strOut + '/';
}

// The length of the dynamic string token strToken at strText[nAt] (after
// its '$'), as the loader matches it: "{TOKEN}", or TOKEN not followed by a
// character of a name; 0 when it is not there.
size_t TokenAt(const std::string& strText, size_t nAt, const char* pszToken) {
  size_t nLen = strlen(pszToken);
  bool bCurly = nAt < strText.size() && strText[nAt] == '{';
  size_t nName = nAt + (bCurly ? 1 : 0);
  if (nName > strText.size() || strText.compare(nName, nLen, pszToken) != 0) return 0;
  size_t nAfter = nName + nLen;
  if (bCurly) return nAfter < strText.size() && strText[nAfter] == '}' ? nLen + 2 : 0;
  if (nAfter < strText.size() &&
      (isalnum(static_cast<unsigned char>(strText[nAfter])) || strText[nAfter] == '_'))
    return 0;
  return nLen;
}

bool IsDirectory(const std::string& strPath) {
  struct stat st;
  return stat(strPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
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

// The processor features that the levels and glibc's legacy platform names
// rest on, usable only when the system saves their registers (XCR0), as
// glibc counts them.
struct CpuFeatures {
  bool bIntel = false, bV2 = false, bV3 = false, bV4 = false;
  bool bAvx512Cd = false, bAvx512Er = false, bAvx512Pf = false, bAvx512Set1 = false;
  bool bHaswell = false;  // what glibc before 2.37 names an Intel "haswell"
};

CpuFeatures ReadCpu() {
  CpuFeatures cpu;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(0, &a, &b, &c, &d)) return cpu;
  cpu.bIntel = b == 0x756e6547 && d == 0x49656e69 && c == 0x6c65746e;  // "GenuineIntel"
  unsigned nMax = a;
  unsigned c1 = 0, b7 = 0, cExt = 0;
  if (__get_cpuid(1, &a, &b, &c1, &d) == 0) return cpu;
  if (nMax >= 7) __cpuid_count(7, 0, a, b7, c, d);
  if (__get_cpuid(0x80000001, &a, &b, &cExt, &d) == 0) cExt = 0;
  auto bit = [](unsigned nWord, int nBit) { return ((nWord >> nBit) & 1) != 0; };
  unsigned nXcr0 = 0;
  if (bit(c1, 27)) {  // OSXSAVE: XGETBV is there
    unsigned nHigh = 0;
    __asm__("xgetbv" : "=a"(nXcr0), "=d"(nHigh) : "c"(0));
  }
  bool bYmm = (nXcr0 & 0x6) == 0x6, bZmm = bYmm && (nXcr0 & 0xe0) == 0xe0;
  bool bAvx = bYmm && bit(c1, 28), bAvx2 = bAvx && bit(b7, 5), bFma = bAvx && bit(c1, 12);
  bool bBmi1 = bit(b7, 3), bBmi2 = bit(b7, 8), bLzcnt = bit(cExt, 5), bMovbe = bit(c1, 22);
  bool bPopcnt = bit(c1, 23);
  auto avx512 = [&](int nBit) { return bZmm && bit(b7, 16) && bit(b7, nBit); };
  cpu.bV2 = bit(c1, 13) && bit(cExt, 0) && bPopcnt && bit(c1, 0) && bit(c1, 19) && bit(c1, 20) &&
            bit(c1, 9);
  cpu.bV3 = cpu.bV2 && bAvx && bAvx2 && bBmi1 && bBmi2 && bYmm && bit(c1, 29) && bFma && bLzcnt &&
            bMovbe && bit(c1, 27);
  cpu.bV4 = cpu.bV3 && avx512(16) && avx512(30) && avx512(28) && avx512(17) && avx512(31);
  cpu.bAvx512Cd = avx512(28);
  cpu.bAvx512Er = avx512(27);
  cpu.bAvx512Pf = avx512(26);
  cpu.bAvx512Set1 = avx512(30) && avx512(17) && avx512(31);
  cpu.bHaswell = bAvx2 && bFma && bBmi1 && bBmi2 && bLzcnt && bMovbe && bPopcnt;
  return cpu;
}

// The x86-64 levels whose glibc-hwcaps subdirectories this processor
// serves, best first.
std::vector<std::string> SupportedLevels(const CpuFeatures& cpu) {
  std::vector<std::string> vecLevels;
  if (cpu.bV4) vecLevels.push_back("x86-64-v4");
  if (cpu.bV3) vecLevels.push_back("x86-64-v3");
  if (cpu.bV2) vecLevels.push_back("x86-64-v2");
  return vecLevels;
}

// glibc before 2.37 names the platform of some Intel processors itself.
std::string LegacyPlatform(const CpuFeatures& cpu, const std::string& strAuxPlatform) {
  if (cpu.bIntel && cpu.bAvx512Cd && cpu.bAvx512Er)
    return cpu.bAvx512Pf ? "xeon_phi" : strAuxPlatform;
  if (cpu.bIntel && cpu.bHaswell) return "haswell";
  return strAuxPlatform;
}

// The x86-64 levels of the glibc-hwcaps subdirectories, in their order.
std::vector<std::string> Levels(const std::vector<std::string>& vecSubdirs) {
  static const std::string kPrefix = "glibc-hwcaps/";
  std::vector<std::string> vecLevels;
  for (const std::string& strSub : vecSubdirs)
    if (strSub.compare(0, kPrefix.size(), kPrefix) == 0)
      vecLevels.push_back(strSub.substr(kPrefix.size()));
  return vecLevels;
}

bool GlibcBefore(int nMajor, int nMinor) {
  int nHaveMajor = 0, nHaveMinor = 0;
  if (sscanf(gnu_get_libc_version(), "%d.%d", &nHaveMajor, &nHaveMinor) != 2) return false;
  return nHaveMajor < nMajor || (nHaveMajor == nMajor && nHaveMinor < nMinor);
}

}  // namespace

std::vector<std::string> HwcapSubdirs(bool bLegacy, const std::string& strPlatform,
                                      const std::vector<std::string>& vecLevels,
                                      const std::vector<std::string>& vecHwcaps) {
  std::vector<std::string> vecSubdirs;
  vecSubdirs.reserve(vecLevels.size());
  for (const std::string& strLevel : vecLevels) vecSubdirs.push_back("glibc-hwcaps/" + strLevel);
  if (!bLegacy) return vecSubdirs;
  // Every subset of tls, the platform and the capabilities, in that order,
  // the fullest first, as glibc counts them down.
  std::vector<std::string> vecParts = {"tls", strPlatform};
  vecParts.insert(vecParts.end(), vecHwcaps.begin(), vecHwcaps.end());
  size_t nParts = vecParts.size();
  std::set<std::string> seen;
  for (size_t nMask = (size_t{1} << nParts) - 1; nMask > 0; --nMask) {
    std::string strDir;
    for (size_t i = 0; i < nParts; ++i)
      if (nMask & (size_t{1} << (nParts - 1 - i)))
        strDir += (strDir.empty() ? "" : "/") + vecParts[i];
    if (seen.insert(strDir).second) vecSubdirs.push_back(strDir);
  }
  return vecSubdirs;
}

SearchPaths SearchPaths::FromEnvironment() {
  SearchPaths paths;
  if (const char* pszPath = getenv("LD_LIBRARY_PATH"))
    paths.vecLibraryPath = SplitSearchPath(pszPath, ":;");
  paths.strCacheFile = "/etc/ld.so.cache";
  paths.vecDefaultDirs = {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib", "/usr/lib"};
  paths.strLib = "lib/x86_64-linux-gnu";
  // NOLINTNEXTLINE(performance-no-int-to-ptr): getauxval hands the pointer as an integer.
  const char* pszAux = reinterpret_cast<const char*>(getauxval(AT_PLATFORM));
  std::string strAux = pszAux ? pszAux : "x86_64";
  bool bLegacy = GlibcBefore(2, 37);
  CpuFeatures cpu = ReadCpu();
  paths.strPlatform = bLegacy ? LegacyPlatform(cpu, strAux) : strAux;
  // glibc marks Intel processors with the first AVX-512 set, which are not
  // Xeon Phi, with the capability "avx512_1".
  std::vector<std::string> vecHwcaps;
  if (cpu.bIntel && cpu.bAvx512Cd && !cpu.bAvx512Er && cpu.bAvx512Set1)
    vecHwcaps.push_back("avx512_1");
  vecHwcaps.push_back("x86_64");
  paths.vecSubdirs = HwcapSubdirs(bLegacy, paths.strPlatform, SupportedLevels(cpu), vecHwcaps);
  return paths;
}

namespace {

// The glibc-hwcaps subdirectory names of a cache image's extension, by
// index; empty when it has none.
std::vector<std::string> CacheHwcaps(const std::string& strImage) {
  constexpr uint32_t kExtensionMagic = 0xeaa42174, kTagHwcaps = 1;
  std::vector<std::string> vecNames;
  uint32_t nAt = ReadAt<uint32_t>(strImage, 32);
  if (nAt == 0 || nAt > strImage.size() || strImage.size() - nAt < 8 ||
      ReadAt<uint32_t>(strImage, nAt) != kExtensionMagic)
    return vecNames;
  uint32_t nSections = ReadAt<uint32_t>(strImage, nAt + 4);
  if (nSections > (strImage.size() - nAt - 8) / 16) return vecNames;
  for (uint32_t i = 0; i < nSections; ++i) {
    size_t nSection = nAt + 8 + 16 * size_t{i};
    uint32_t nOffset = ReadAt<uint32_t>(strImage, nSection + 8);
    uint32_t nSize = ReadAt<uint32_t>(strImage, nSection + 12);
    if (ReadAt<uint32_t>(strImage, nSection) != kTagHwcaps || nOffset > strImage.size() ||
        nSize / 4 > (strImage.size() - nOffset) / 4)
      continue;
    for (uint32_t k = 0; k < nSize / 4; ++k) {
      std::string strName;
      CacheString(strImage, ReadAt<uint32_t>(strImage, nOffset + 4 * size_t{k}), strName);
      vecNames.push_back(strName);
    }
  }
  return vecNames;
}

}  // namespace

std::map<std::string, std::string> ParseLdCache(const std::string& strImage,
                                                const std::vector<std::string>& vecLevels) {
  // Header: magic and version (20 bytes), entry count, string table size,
  // flags, extension offset, reserved: 48 bytes. Entries: flags, name
  // offset, path offset, OS version, hardware capabilities: 24 bytes.
  static const char kMagic[] = "glibc-ld.so.cache1.1";
  constexpr size_t kHeader = 48, kEntry = 24;
  constexpr uint32_t kX8664Libc6 = 0x0303, kFlagMask = 0xffff;
  constexpr uint64_t kHwcapsEntry = uint64_t{1} << 62;
  std::map<std::string, std::string> cache;
  if (strImage.size() < kHeader || strImage.compare(0, sizeof(kMagic) - 1, kMagic) != 0)
    return cache;
  uint32_t nEntries = ReadAt<uint32_t>(strImage, 20);
  if (nEntries > (strImage.size() - kHeader) / kEntry) return cache;
  std::vector<std::string> vecHwcaps = CacheHwcaps(strImage);
  // A name's entries for glibc-hwcaps subdirectories come first: the best
  // one of a level this processor supports wins, else the first plain one.
  std::map<std::string, size_t> priorities;  // of the entry taken so far; 0: a plain one
  for (uint32_t i = 0; i < nEntries; ++i) {
    size_t nAt = kHeader + i * kEntry;
    if ((ReadAt<uint32_t>(strImage, nAt) & kFlagMask) != kX8664Libc6) continue;
    std::string strName, strPath;
    if (!CacheString(strImage, ReadAt<uint32_t>(strImage, nAt + 4), strName) ||
        !CacheString(strImage, ReadAt<uint32_t>(strImage, nAt + 8), strPath))
      continue;
    auto taken = priorities.find(strName);
    if (taken != priorities.end() && taken->second == 0) continue;  // decided
    uint64_t nHwcap = ReadAt<uint64_t>(strImage, nAt + 16);
    if (nHwcap & kHwcapsEntry) {
      uint32_t nIndex = static_cast<uint32_t>(nHwcap);
      auto level = nIndex < vecHwcaps.size()
                       ? std::find(vecLevels.begin(), vecLevels.end(), vecHwcaps[nIndex])
                       : vecLevels.end();
      size_t nPriority = level - vecLevels.begin() + 1;
      if (level == vecLevels.end() || (taken != priorities.end() && taken->second <= nPriority))
        continue;
      priorities[strName] = nPriority;
      cache[strName] = strPath;
    } else if (nHwcap == 0) {  // legacy capabilities are passed over
      if (taken == priorities.end()) cache[strName] = strPath;
      priorities[strName] = 0;
    }
  }
  return cache;
}

CLibraryClosure::CLibraryClosure(SearchPaths paths) : m_paths(std::move(paths)) {}

bool CLibraryClosure::Add(const std::string& strPath, bool bGlobal, std::string& strReason) {
  std::unique_ptr<CElfFile> pElf;
  ElfRead eRead = CElfFile::Read(strPath, pElf, strReason);
  if (eRead != ElfRead::kOk) return false;
  bool bProgram = m_nProgram < 0;
  // A file that is mapped already is that file, whatever it is.
  if (!bProgram && SameFile(strPath) < 0) {
    strReason = pElf->RefusedAsLibrary(true);
    if (!strReason.empty()) return false;
  }
  std::string strInterpreter(pElf->Interpreter());
  // The program's $ORIGIN is where it really is; a library's, where it was
  // opened.
  size_t nFile = Record(bProgram ? Absolute(strPath) : strPath, std::move(pElf), -1);
  if (!bProgram) m_names.emplace(strPath, static_cast<int>(nFile));
  if (bProgram) {
    m_nProgram = static_cast<int>(nFile);
    m_strProgramOrigin = DirOf(m_vecFiles[nFile].strPath);
    if (!strInterpreter.empty()) Map(strInterpreter, nFile);
  }
  MapNeeded(nFile);
  if (bProgram || bGlobal)
    for (size_t n : m_searchLists[nFile])
      if (std::find(m_vecGlobal.begin(), m_vecGlobal.end(), n) == m_vecGlobal.end())
        m_vecGlobal.push_back(n);
  return true;
}

std::vector<size_t> CLibraryClosure::SearchList(size_t nFile) const {
  auto found = m_searchLists.find(nFile);
  return found == m_searchLists.end() ? std::vector<size_t>() : found->second;
}

int CLibraryClosure::Known(const std::string& strName) const {
  auto found = m_names.find(strName);
  return found == m_names.end() ? -1 : found->second;
}

void CLibraryClosure::MapNeeded(size_t nRoot) {
  std::vector<size_t> vecList = {nRoot};
  for (size_t k = 0; k < vecList.size(); ++k) {
    size_t nFile = vecList[k];
    for (std::string_view strNeeded : m_vecFiles[nFile].pElf->Needed()) {
      int nFound = Map(std::string(strNeeded), nFile);
      if (nFound >= 0 && std::find(vecList.begin(), vecList.end(), nFound) == vecList.end())
        vecList.push_back(nFound);
    }
  }
  m_searchLists[nRoot] = vecList;
}

int CLibraryClosure::Map(const std::string& strNeeded, size_t nLoader) {
  std::string strName = Expand(strNeeded, OriginOf(nLoader));
  int nKnown = Known(strName);
  if (nKnown != -1 || m_names.count(strName)) return nKnown;
  Found found;
  if (!Search(strName, nLoader, found)) {
    Problem(strName, nLoader, found.strPath, found.strReason);
    return -1;
  }
  std::string strRefused = SameFile(found.strPath) < 0 ? found.pElf->RefusedAsLibrary(false) : "";
  if (!strRefused.empty()) {
    Problem(strName, nLoader, found.strPath, strRefused);
    return -1;
  }
  size_t nFile = Record(found.strPath, std::move(found.pElf), static_cast<int>(nLoader));
  m_names.emplace(strName, static_cast<int>(nFile));
  return static_cast<int>(nFile);
}

void CLibraryClosure::Problem(const std::string& strName, size_t nLoader,
                              const std::string& strPath, const std::string& strReason) {
  m_names.emplace(strName, -1);  // reported once
  m_vecProblems.push_back({strName, m_vecFiles[nLoader].strPath, strPath, strReason});
}

// False when nothing is found, or a file found stops the loader (then
// found.strPath and strReason say which and why). Each step below is true
// when the search ends there.
bool CLibraryClosure::Search(const std::string& strName, size_t nLoader, Found& found) {
  if (strName.find('/') != std::string::npos) {
    TryPath(strName, found);
    return found.pElf != nullptr;
  }
  const CElfFile& loader = *m_vecFiles[nLoader].pElf;
  bool bEnded =
      (!loader.HasRunpath() && TryRpaths(nLoader, strName, found)) ||
      TryDirList(ExpandDirs(m_paths.vecLibraryPath, m_strProgramOrigin), strName, found) ||
      TryDirs(std::string(loader.Runpath()), OriginOf(nLoader), strName, found) ||
      TryCache(strName, nLoader, found);
  if (!bEnded && !loader.NoDefaultLib()) TryDirList(m_paths.vecDefaultDirs, strName, found);
  return found.pElf != nullptr;
}

bool CLibraryClosure::TryPath(const std::string& strPath, Found& found) const {
  std::string strReason;
  ElfRead eRead = CElfFile::Read(strPath, found.pElf, strReason);
  found.eLast = eRead;
  found.strLastReason = strReason;
  if (eRead == ElfRead::kAbsent || eRead == ElfRead::kSkipped || eRead == ElfRead::kUnopened)
    return false;
  found.strPath = strPath;
  if (eRead == ElfRead::kRefused) found.strReason = strReason;
  return true;
}

// Each element with its tokens expanded; one that expands to nothing is
// dropped, an empty one is the current directory.
std::vector<std::string> CLibraryClosure::ExpandDirs(const std::vector<std::string>& vecDirs,
                                                     const std::string& strOrigin) const {
  std::vector<std::string> vecOut;
  for (const std::string& strDir : vecDirs) {
    std::string strExpanded = Expand(strDir, strOrigin);
    if (strDir.empty() || !strExpanded.empty()) vecOut.push_back(strExpanded);
  }
  return vecOut;
}

bool CLibraryClosure::TryDirs(const std::string& strList, const std::string& strOrigin,
                              const std::string& strName, Found& found) const {
  return TryDirList(ExpandDirs(SplitSearchPath(strList, ":"), strOrigin), strName, found);
}

bool CLibraryClosure::TryDirList(const std::vector<std::string>& vecDirs,
                                 const std::string& strName, Found& found) const {
  for (const std::string& strDir : vecDirs) {
    std::string strBase = DirPrefix(strDir);
    for (const std::string& strSub : m_paths.vecSubdirs)
      if (TryPath(std::string(strBase).append(strSub).append(1, '/').append(strName), found))
        return true;
    if (TryPath(strBase + strName, found)) return true;
    // The loader ends the list there, and looks on in the next one; should
    // none find the name, this entry is what stopped it.
    if (found.eLast == ElfRead::kUnopened && IsDirectory(strBase.empty() ? "." : strBase)) {
      found.strPath = strBase + strName;
      found.strReason = found.strLastReason;
      return false;
    }
  }
  return false;
}

// The RPATH of the naming file, of the file that named it and so on up, then
// of the program.
bool CLibraryClosure::TryRpaths(size_t nLoader, const std::string& strName, Found& found) const {
  bool bProgramSeen = false;
  for (int i = static_cast<int>(nLoader); i >= 0; i = m_vecFiles[i].nLoader) {
    bProgramSeen = bProgramSeen || i == m_nProgram;
    if (TryDirs(std::string(m_vecFiles[i].pElf->Rpath()), OriginOf(i), strName, found)) return true;
  }
  if (bProgramSeen || m_nProgram < 0) return false;
  return TryDirs(std::string(m_vecFiles[m_nProgram].pElf->Rpath()), m_strProgramOrigin, strName,
                 found);
}

bool CLibraryClosure::TryCache(const std::string& strName, size_t nLoader, Found& found) {
  auto cached = Cache().find(strName);
  if (cached == Cache().end()) return false;
  if (m_vecFiles[nLoader].pElf->NoDefaultLib())
    for (const std::string& strDir : m_paths.vecDefaultDirs)
      if (cached->second.compare(0, strDir.size() + 1, DirPrefix(strDir)) == 0) return false;
  return TryPath(cached->second, found);
}

std::string CLibraryClosure::OriginOf(size_t nFile) const {
  if (static_cast<int>(nFile) == m_nProgram) return m_strProgramOrigin;
  std::string strPath = m_vecFiles[nFile].strPath;
  if (strPath.empty() || strPath[0] != '/') {
    char szCwd[PATH_MAX];
    if (getcwd(szCwd, sizeof(szCwd))) strPath = std::string(szCwd) + '/' + strPath;
  }
  return DirOf(strPath);
}

// The loader's substitution of dynamic string tokens; an unknown token keeps
// its '$'.
std::string CLibraryClosure::Expand(const std::string& strText,
                                    const std::string& strOrigin) const {
  std::string strOut;
  for (size_t i = 0; i < strText.size();) {
    if (strText[i] != '$') {
      strOut += strText[i++];
      continue;
    }
    size_t nLen = 0;
    if ((nLen = TokenAt(strText, i + 1, "ORIGIN")) != 0) {
      strOut += strOrigin;
    } else if ((nLen = TokenAt(strText, i + 1, "PLATFORM")) != 0) {
      strOut += m_paths.strPlatform;
    } else if ((nLen = TokenAt(strText, i + 1, "LIB")) != 0) {
      strOut += m_paths.strLib;
    } else {
      strOut += '$';
    }
    i += 1 + nLen;
  }
  return strOut;
}

namespace {

std::pair<dev_t, ino_t> FileId(const std::string& strPath) {
  struct stat st;
  if (stat(strPath.c_str(), &st) != 0) return {0, 0};
  return {st.st_dev, st.st_ino};
}

}  // namespace

int CLibraryClosure::SameFile(const std::string& strPath) const {
  std::pair<dev_t, ino_t> id = FileId(strPath);
  for (size_t i = 0; i < m_vecIds.size(); ++i)
    if (id.second != 0 && m_vecIds[i] == id) return static_cast<int>(i);
  return -1;
}

size_t CLibraryClosure::Record(const std::string& strPath, std::unique_ptr<CElfFile> pElf,
                               int nLoader) {
  int nSame = SameFile(strPath);
  if (nSame >= 0) return nSame;
  std::pair<dev_t, ino_t> id = FileId(strPath);
  size_t nFile = m_vecFiles.size();
  if (!pElf->Soname().empty()) m_names.emplace(std::string(pElf->Soname()), nFile);
  if (static_cast<int>(nFile) != m_nProgram && m_nProgram >= 0) m_names.emplace(strPath, nFile);
  m_vecIds.push_back(id);
  m_vecFiles.push_back({strPath, std::move(pElf), nLoader});
  return nFile;
}

const std::map<std::string, std::string>& CLibraryClosure::Cache() {
  if (!m_bCacheRead) {
    m_bCacheRead = true;
    std::string strImage;
    if (!m_paths.strCacheFile.empty() && ReadSmallFile(m_paths.strCacheFile, strImage))
      m_cache = ParseLdCache(strImage, Levels(m_paths.vecSubdirs));
  }
  return m_cache;
}

}  // namespace swhost
