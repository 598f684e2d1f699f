#include "syswatch-host/elf/ElfFile.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace swhost {

namespace {

// The file's bytes; every read is checked against its size first.
class CImage {
 public:
  CImage(const unsigned char* pData, size_t nSize) : m_pData(pData), m_nSize(nSize) {}

  // True when nCount items of nItem bytes from nOffset lie in the image.
  bool Holds(uint64_t nOffset, uint64_t nCount, uint64_t nItem) const {
    if (nOffset > m_nSize) return false;
    return nItem == 0 || nCount <= (m_nSize - nOffset) / nItem;
  }

  // Only after Holds(nOffset, 1, sizeof(T)). Copied: the image need not be
  // aligned for T.
  template <class T>
  T At(uint64_t nOffset) const {
    T value;
    std::memcpy(&value, m_pData + nOffset, sizeof(T));
    return value;
  }

  const unsigned char* Data() const { return m_pData; }

 private:
  const unsigned char* m_pData;
  size_t m_nSize;
};

// A string table section.
struct StringTable {
  uint64_t nOffset = 0;
  uint64_t nSize = 0;
};

bool StringAt(const CImage& image, const StringTable& table, uint64_t nIndex, std::string& str) {
  if (nIndex >= table.nSize) return false;
  const char* pBegin = reinterpret_cast<const char*>(image.Data() + table.nOffset + nIndex);
  const void* pEnd = std::memchr(pBegin, '\0', table.nSize - nIndex);
  if (!pEnd) return false;
  str.assign(pBegin, static_cast<const char*>(pEnd));
  return true;
}

class CElfReader {
 public:
  CElfReader(const CImage& image, ElfDynamic& elf) : m_image(image), m_elf(elf) {}

  bool Read(std::string& strReason) {
    if (!ReadHeader(strReason) || !ReadSegments(strReason) || !ReadSections(strReason))
      return false;
    for (const Elf64_Shdr& section : m_lSections) {
      if (section.sh_type == SHT_DYNSYM && !ReadSymbols(section, strReason)) return false;
      if (section.sh_type == SHT_DYNAMIC && !ReadDynamic(section, strReason)) return false;
    }
    if (m_elf.bHasRunpath) m_elf.strRpath.clear();
    return true;
  }

 private:
  static bool Malformed(const char* pszWhat, std::string& strReason) {
    strReason = std::string("malformed ELF file: ") + pszWhat;
    return false;
  }

  bool ReadHeader(std::string& strReason) {
    static const unsigned char kMagic[SELFMAG] = {ELFMAG0, ELFMAG1, ELFMAG2, ELFMAG3};
    if (!m_image.Holds(0, 1, SELFMAG) || std::memcmp(m_image.Data(), kMagic, SELFMAG) != 0) {
      strReason = "not an ELF file";
      return false;
    }
    if (!m_image.Holds(0, 1, sizeof(Elf64_Ehdr))) return Malformed("truncated header", strReason);
    m_header = m_image.At<Elf64_Ehdr>(0);
    if (m_header.e_ident[EI_CLASS] != ELFCLASS64 || m_header.e_ident[EI_DATA] != ELFDATA2LSB ||
        m_header.e_machine != EM_X86_64) {
      strReason = "not a 64-bit little-endian x86-64 ELF file";
      return false;
    }
    if (m_header.e_type != ET_EXEC && m_header.e_type != ET_DYN) {
      strReason = "not an executable or shared library";
      return false;
    }
    return true;
  }

  // The loader maps each loaded segment's bytes from the file; past its end
  // the mapping faults on first touch instead of failing.
  bool ReadSegments(std::string& strReason) {
    uint64_t nOffset = m_header.e_phoff;
    uint64_t nCount = m_header.e_phnum;
    if (nCount == 0) return true;
    if (m_header.e_phentsize != sizeof(Elf64_Phdr))
      return Malformed("program header size", strReason);
    if (!m_image.Holds(nOffset, nCount, sizeof(Elf64_Phdr)))
      return Malformed("program headers out of bounds", strReason);
    for (uint64_t i = 0; i < nCount; ++i) {
      Elf64_Phdr segment = m_image.At<Elf64_Phdr>(nOffset + i * sizeof(Elf64_Phdr));
      if (segment.p_type == PT_LOAD && !m_image.Holds(segment.p_offset, 1, segment.p_filesz))
        return Malformed("loaded segment out of bounds", strReason);
    }
    return true;
  }

  bool ReadSections(std::string& strReason) {
    uint64_t nOffset = m_header.e_shoff;
    if (nOffset == 0) return Malformed("no section headers", strReason);
    if (m_header.e_shentsize != sizeof(Elf64_Shdr))
      return Malformed("section header size", strReason);
    uint64_t nCount = m_header.e_shnum;
    if (!m_image.Holds(nOffset, 1, sizeof(Elf64_Shdr)))
      return Malformed("section headers out of bounds", strReason);
    if (nCount == 0) nCount = m_image.At<Elf64_Shdr>(nOffset).sh_size;  // more than 0xff00
    if (!m_image.Holds(nOffset, nCount, sizeof(Elf64_Shdr)))
      return Malformed("section headers out of bounds", strReason);
    m_lSections.reserve(nCount);
    for (uint64_t i = 0; i < nCount; ++i)
      m_lSections.push_back(m_image.At<Elf64_Shdr>(nOffset + i * sizeof(Elf64_Shdr)));
    return true;
  }

  // A section's entries and the string table it links to.
  bool Entries(const Elf64_Shdr& section, uint64_t nEntry, uint64_t& nCount, StringTable& strings,
               std::string& strReason) const {
    if (section.sh_entsize != nEntry || section.sh_size % nEntry != 0)
      return Malformed("section entry size", strReason);
    nCount = section.sh_size / nEntry;
    if (!m_image.Holds(section.sh_offset, nCount, nEntry))
      return Malformed("section out of bounds", strReason);
    if (section.sh_link >= m_lSections.size() || m_lSections[section.sh_link].sh_type != SHT_STRTAB)
      return Malformed("section without its string table", strReason);
    const Elf64_Shdr& table = m_lSections[section.sh_link];
    if (!m_image.Holds(table.sh_offset, 1, table.sh_size))
      return Malformed("string table out of bounds", strReason);
    strings.nOffset = table.sh_offset;
    strings.nSize = table.sh_size;
    return true;
  }

  bool ReadSymbols(const Elf64_Shdr& section, std::string& strReason) {
    uint64_t nCount = 0;
    StringTable strings;
    if (!Entries(section, sizeof(Elf64_Sym), nCount, strings, strReason)) return false;
    for (uint64_t i = 1; i < nCount; ++i) {  // entry 0 is the null symbol
      Elf64_Sym sym = m_image.At<Elf64_Sym>(section.sh_offset + i * sizeof(Elf64_Sym));
      std::string strName;
      if (!StringAt(m_image, strings, sym.st_name, strName))
        return Malformed("symbol name out of bounds", strReason);
      if (strName.empty()) continue;
      unsigned nBind = ELF64_ST_BIND(sym.st_info);
      unsigned nVisibility = ELF64_ST_VISIBILITY(sym.st_other);
      if (sym.st_shndx == SHN_UNDEF) {
        if (nBind == STB_GLOBAL) m_elf.lRequired.push_back(strName);
      } else if ((nBind == STB_GLOBAL || nBind == STB_WEAK || nBind == STB_GNU_UNIQUE) &&
                 (nVisibility == STV_DEFAULT || nVisibility == STV_PROTECTED)) {
        m_elf.lDefined.push_back(strName);
      }
    }
    return true;
  }

  bool ReadDynamic(const Elf64_Shdr& section, std::string& strReason) {
    uint64_t nCount = 0;
    StringTable strings;
    if (!Entries(section, sizeof(Elf64_Dyn), nCount, strings, strReason)) return false;
    for (uint64_t i = 0; i < nCount; ++i) {
      Elf64_Dyn dyn = m_image.At<Elf64_Dyn>(section.sh_offset + i * sizeof(Elf64_Dyn));
      if (dyn.d_tag == DT_NULL) break;
      if (dyn.d_tag != DT_NEEDED && dyn.d_tag != DT_SONAME && dyn.d_tag != DT_RPATH &&
          dyn.d_tag != DT_RUNPATH)
        continue;
      std::string strValue;
      if (!StringAt(m_image, strings, dyn.d_un.d_val, strValue))
        return Malformed("dynamic entry out of bounds", strReason);
      switch (dyn.d_tag) {
        case DT_NEEDED: m_elf.lNeeded.push_back(strValue); break;
        case DT_SONAME: m_elf.strSoname = strValue; break;
        case DT_RPATH: m_elf.strRpath = strValue; break;
        case DT_RUNPATH:
          m_elf.strRunpath = strValue;
          m_elf.bHasRunpath = true;
          break;
      }
    }
    return true;
  }

  const CImage& m_image;
  ElfDynamic& m_elf;
  Elf64_Ehdr m_header{};
  std::vector<Elf64_Shdr> m_lSections;
};

// Unmaps on every way out.
class CMapping {
 public:
  CMapping(void* pData, size_t nSize) : m_pData(pData), m_nSize(nSize) {}
  ~CMapping() { munmap(m_pData, m_nSize); }
  const unsigned char* Data() const { return static_cast<const unsigned char*>(m_pData); }

 private:
  CMapping(const CMapping&) = delete;
  CMapping& operator=(const CMapping&) = delete;
  void* m_pData;
  size_t m_nSize;
};

bool Fail(const std::string& strWhy, std::string& strReason) {
  strReason = strWhy;
  return false;
}

}  // namespace

bool ParseElf(const unsigned char* pData, size_t nSize, ElfDynamic& elf, std::string& strReason) {
  elf = ElfDynamic();
  CImage image(pData, nSize);
  return CElfReader(image, elf).Read(strReason);
}

bool ReadElfFile(const std::string& strPath, ElfDynamic& elf, std::string& strReason) {
  int nFd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (nFd < 0) return Fail(strerror(errno), strReason);
  struct stat st;
  bool bStat = fstat(nFd, &st) == 0;
  int nStatErrno = errno;
  if (!bStat || !S_ISREG(st.st_mode)) {
    close(nFd);
    return Fail(bStat ? "not a regular file" : strerror(nStatErrno), strReason);
  }
  if (st.st_size == 0) {
    close(nFd);
    return ParseElf(nullptr, 0, elf, strReason);
  }
  void* pData = mmap(nullptr, st.st_size, PROT_READ, MAP_PRIVATE, nFd, 0);
  int nMapErrno = errno;
  close(nFd);
  if (pData == MAP_FAILED) return Fail(strerror(nMapErrno), strReason);
  CMapping mapping(pData, st.st_size);
  return ParseElf(mapping.Data(), st.st_size, elf, strReason);
}

}  // namespace swhost
