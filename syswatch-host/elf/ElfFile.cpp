/*
 * Reads an ELF file into a CElfFile and answers, as the dynamic loader would, whether it defines a
 * symbol that another file references. Parse takes an image in memory and Read maps a file; both
 * hand it to CReader, which checks the header and then collects segments, dynamic entries,
 * versions and references. Addresses found in the file are turned into file offsets by Offset,
 * which keeps accesses inside the loaded segments' file bytes. Strings are views into the image,
 * so they last only as long as it does. Defines then searches one of the two hash tables, and
 * Matches judges the candidates.
 */
#include "syswatch-host/elf/ElfFile.h"
#include "hostsvc/ErrnoText.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <tuple>
#include <utility>

namespace swhost {

namespace {

// Chains of version records and of the hash tables are walked at most this
// far: far beyond any real file (version indexes have 15 bits, hash chains
// hold a few symbols), and the bound on what a crafted one costs. ld.so
// would walk a looping chain for ever.
constexpr size_t kMaxRecords = 1 << 16;
// The names of the symbols a file references, each counted once, may hold
// at most this many bytes in all: every one is looked up in every file.
constexpr uint64_t kMaxReferencedBytes = 64 << 20;

// Wraps modulo 2^32, as the table's hashes do. The bytes are taken as unsigned, since a
// sign-extended byte above 0x7f would give another hash. For "a" the result is 5381 * 33 + 97 =
// 177670.
uint32_t GnuHash(std::string_view str) {
  uint32_t h = 5381;
  for (unsigned char c : str) h = h * 33 + c;
  return h;
}

// Folds the top four bits back into the low part after each byte and clears them, so the result
// stays below 2^28 and the next shift by four loses nothing.
uint32_t SysvHash(std::string_view str) {
  uint32_t h = 0;
  for (unsigned char c : str) {
    h = (h << 4) + c;
    uint32_t g = h & 0xf0000000;
    if (g) h ^= g >> 24;
    h &= ~g;
  }
  return h;
}

// Lets a caller set the reason and return its verdict in one statement.
ElfRead Refuse(ElfRead eRead, const std::string& strWhy, std::string& strReason) {
  strReason = strWhy;
  return eRead;
}

// Returns false in all cases, so that a failed check can be written as "return Malformed(...)".
bool Malformed(const char* pszWhat, std::string& strReason) {
  strReason = std::string("malformed ELF file: ") + pszWhat;
  return false;
}

// Unmaps on every way out until released.
struct Mapping {
  // Null means there is nothing to unmap: the file was empty, or a CElfFile has taken the mapping
  // over.
  void* pData = nullptr;
  size_t nSize = 0;
  ~Mapping() {
    if (pData) munmap(pData, nSize);
  }
};

}  // namespace

// Fills a CElfFile from its image, refusing what the loader refuses.
class CElfFile::CReader {
 public:
  explicit CReader(CElfFile& file) : m_file(file) {}

  // The order matters. Addresses can be translated only once ReadSegments has filled m_vecLoads;
  // ReadDynamic then finds the tables that the last two steps read; and ReadVersions must fill
  // m_versions before ReadRelocations attaches versions to references. Only the header can give a
  // verdict other than kOk or kRefused.
  ElfRead Read(std::string& strReason) {
    ElfRead eRead = ReadHeader(strReason);
    if (eRead != ElfRead::kOk) return eRead;
    if (!ReadSegments(strReason) || !ReadDynamic(strReason) || !ReadVersions(strReason) ||
        !ReadRelocations(strReason))
      return ElfRead::kRefused;
    return ElfRead::kOk;
  }

 private:
  // Divides instead of multiplying, so a huge count cannot overflow. In a file of 100 bytes,
  // offset 40 leaves 60, and 60 / 24 = 2: two items of 24 bytes fit and three do not. An item size
  // of 0 passes at any offset up to the end.
  bool Holds(uint64_t nOffset, uint64_t nCount, uint64_t nItem) const {
    if (nOffset > m_file.m_nSize) return false;
    return nItem == 0 || nCount <= (m_file.m_nSize - nOffset) / nItem;
  }

  // The checks of the loader's open_verify, in its order: what it passes
  // over, what stops it.
  ElfRead ReadHeader(std::string& strReason) {
    static const unsigned char kMagic[SELFMAG] = {ELFMAG0, ELFMAG1, ELFMAG2, ELFMAG3};
    // The length is tested first, so memcmp is not reached for an image shorter than the magic,
    // which includes an empty file with its null pointer.
    if (!Holds(0, 1, SELFMAG) || std::memcmp(m_file.m_pData, kMagic, SELFMAG) != 0)
      return Refuse(ElfRead::kRefused, "not an ELF file", strReason);
    if (!Holds(0, 1, sizeof(Elf64_Ehdr)))
      return Refuse(ElfRead::kRefused, "malformed ELF file: truncated header", strReason);
    // Copied out, so the fields can be read whatever the alignment of the image.
    std::memcpy(&m_header, m_file.m_pData, sizeof(m_header));
    const unsigned char* pIdent = m_header.e_ident;
    const char* pszOther = "not a 64-bit little-endian x86-64 ELF file";
    // Another class or machine gives kSkipped, while a wrong byte order gives kRefused. Keep the
    // order of these tests: the first that fails decides the verdict.
    if (pIdent[EI_CLASS] != ELFCLASS64) return Refuse(ElfRead::kSkipped, pszOther, strReason);
    if (pIdent[EI_DATA] != ELFDATA2LSB) return Refuse(ElfRead::kRefused, pszOther, strReason);
    static const unsigned char kPad[EI_NIDENT - EI_PAD] = {};
    bool bSysv = pIdent[EI_OSABI] == ELFOSABI_SYSV;
    // The ABI version must be 0 only under the System V ABI; under the GNU one it is not looked
    // at.
    if (pIdent[EI_VERSION] != EV_CURRENT || (!bSysv && pIdent[EI_OSABI] != ELFOSABI_GNU) ||
        (bSysv && pIdent[EI_ABIVERSION] != 0) ||
        std::memcmp(pIdent + EI_PAD, kPad, sizeof(kPad)) != 0 || m_header.e_version != EV_CURRENT)
      return Refuse(ElfRead::kRefused,
                    "malformed ELF file: identification (version, OS ABI or padding)", strReason);
    if (m_header.e_machine != EM_X86_64) return Refuse(ElfRead::kSkipped, pszOther, strReason);
    if (m_header.e_type != ET_EXEC && m_header.e_type != ET_DYN)
      return Refuse(ElfRead::kRefused, "not an executable or shared library", strReason);
    m_file.m_nType = m_header.e_type;
    return ElfRead::kOk;
  }

  // The loader maps each loaded segment's bytes from the file; past its end
  // the mapping faults on first touch instead of failing.
  bool ReadSegments(std::string& strReason) {
    uint64_t nOffset = m_header.e_phoff;
    uint64_t nCount = m_header.e_phnum;
    if (m_header.e_phentsize != sizeof(Elf64_Phdr))
      return Malformed("program header size", strReason);
    // A count of 0 passes here and is refused after the loop, for want of a loadable segment.
    if (!Holds(nOffset, nCount, sizeof(Elf64_Phdr)))
      return Malformed("program headers out of bounds", strReason);
    for (uint64_t i = 0; i < nCount; ++i) {
      Elf64_Phdr segment;
      std::memcpy(&segment, m_file.m_pData + nOffset + i * sizeof(Elf64_Phdr), sizeof(segment));
      if (segment.p_type == PT_LOAD) {
        // The segment is checked as one item of p_filesz bytes, so one with no bytes in the file
        // passes if its offset lies within the file.
        if (!Holds(segment.p_offset, 1, segment.p_filesz))
          return Malformed("loaded segment out of bounds", strReason);
        if (segment.p_vaddr + segment.p_filesz < segment.p_vaddr)
          return Malformed("loaded segment address wraps", strReason);
        // Records the size in the file, not the size in memory: an address in the zero-filled tail
        // of a segment has no bytes here, and Offset reports it as not found.
        m_file.m_vecLoads.push_back({segment.p_vaddr, segment.p_offset, segment.p_filesz});
      } else if (segment.p_type == PT_DYNAMIC) {
        // Only remembered here, since its address can be translated only when all the loaded
        // segments are known. Of several such headers the last one counts.
        m_dynamic = segment;
        m_bDynamic = true;
      } else if (segment.p_type == PT_INTERP) {
        m_interp = segment;
        m_bInterp = true;
      }
    }
    if (m_file.m_vecLoads.empty()) return Malformed("no loadable segments", strReason);
    if (m_bInterp && !Interpreter(strReason)) return false;
    return true;
  }

  bool Interpreter(std::string& strReason) {
    // Holds accepts a size of 0, so that case is refused separately.
    if (!Holds(m_interp.p_offset, 1, m_interp.p_filesz) || m_interp.p_filesz == 0)
      return Malformed("interpreter out of bounds", strReason);
    const char* pBegin = reinterpret_cast<const char*>(m_file.m_pData + m_interp.p_offset);
    // The search stops at the segment's end, so a path without its terminating zero is refused and
    // not read beyond.
    const void* pEnd = std::memchr(pBegin, '\0', m_interp.p_filesz);
    if (!pEnd) return Malformed("interpreter out of bounds", strReason);
    m_file.m_strInterpreter = std::string_view(pBegin, static_cast<const char*>(pEnd) - pBegin);
    return true;
  }

  // The loader reads the dynamic section where the segments map it.
  bool ReadDynamic(std::string& strReason) {
    // An executable without a dynamic section is statically linked and is accepted as it stands; a
    // shared library must have one.
    if (!m_bDynamic)
      return m_header.e_type == ET_EXEC || Malformed("no dynamic section", strReason);
    // Rounds down, so a partial entry at the end is ignored. The loop also ends at this count when
    // no DT_NULL comes first.
    uint64_t nCount = m_dynamic.p_filesz / sizeof(Elf64_Dyn);
    std::vector<Elf64_Dyn> vecStrings;  // entries naming strings, read once DT_STRTAB is known
    for (uint64_t i = 0; i < nCount; ++i) {
      Elf64_Dyn dyn;
      // Goes through the segments by virtual address, not by p_offset, so the bytes are the ones
      // that would be mapped there.
      if (!m_file.ReadAt(m_dynamic.p_vaddr + i * sizeof(Elf64_Dyn), dyn))
        return Malformed("dynamic section out of bounds", strReason);
      if (dyn.d_tag == DT_NULL) break;
      Take(dyn, vecStrings);
    }
    // An address of 0 stands for a missing string table, which matters only when some entry names
    // a string.
    if (!vecStrings.empty() && m_file.m_nStrtab == 0)
      return Malformed("no string table", strReason);
    for (const Elf64_Dyn& dyn : vecStrings) {
      std::string_view str;
      if (!m_file.StringAt(dyn.d_un.d_val, str))
        return Malformed("dynamic entry out of bounds", strReason);
      switch (dyn.d_tag) {
        // Needed libraries are appended in the order of their entries; of the other names a later
        // duplicate replaces an earlier one.
        case DT_NEEDED: m_file.m_vecNeeded.push_back(str); break;
        case DT_SONAME: m_file.m_strSoname = str; break;
        case DT_RPATH: m_file.m_strRpath = str; break;
        case DT_RUNPATH:
          m_file.m_strRunpath = str;
          // A flag of its own, because an empty DT_RUNPATH is still present and also cancels
          // DT_RPATH below.
          m_file.m_bHasRunpath = true;
          break;
      }
    }
    // The loader ignores DT_RPATH in a file that has DT_RUNPATH. Done after the loop, so the order
    // of the two entries does not matter.
    if (m_file.m_bHasRunpath) m_file.m_strRpath = std::string_view();
    return true;
  }

  // Numbers are stored at once, but entries naming strings are put aside, because DT_STRTAB may
  // come after them. Tags not listed are ignored, and a repeated number replaces the earlier one.
  void Take(const Elf64_Dyn& dyn, std::vector<Elf64_Dyn>& vecStrings) {
    uint64_t nValue = dyn.d_un.d_val;
    switch (dyn.d_tag) {
      case DT_NEEDED:
      case DT_SONAME:
      case DT_RPATH:
      case DT_RUNPATH: vecStrings.push_back(dyn); break;
      case DT_STRTAB: m_file.m_nStrtab = nValue; break;
      case DT_STRSZ: m_file.m_nStrSize = nValue; break;
      case DT_SYMTAB: m_file.m_nSymtab = nValue; break;
      case DT_SYMENT: m_nSymEnt = nValue; break;
      case DT_GNU_HASH: m_file.m_nGnuHash = nValue; break;
      case DT_HASH: m_file.m_nHash = nValue; break;
      case DT_VERSYM: m_file.m_nVersym = nValue; break;
      case DT_VERDEF: m_file.m_nVerdef = nValue; break;
      case DT_VERNEED: m_nVerneed = nValue; break;
      case DT_RELA: m_nRela = nValue; break;
      case DT_RELASZ: m_nRelaSize = nValue; break;
      case DT_RELAENT: m_nRelaEnt = nValue; break;
      case DT_JMPREL: m_nJmprel = nValue; break;
      case DT_PLTRELSZ: m_nPltSize = nValue; break;
      case DT_PLTREL: m_nPltRel = nValue; break;
      case DT_REL: m_bRel = true; break;
      case DT_FLAGS_1: m_file.m_nFlags1 = nValue; break;
    }
  }

  // The version indexes of the file (as the loader's l_versions) and what it
  // needs of others.
  bool ReadVersions(std::string& strReason) {
    // Needs are read before definitions, so where both use one version index the definition
    // replaces the need in m_versions.
    if (m_nVerneed && !ReadVerneed(strReason)) return false;
    if (m_file.m_nVerdef && !ReadVerdef(strReason)) return false;
    return true;
  }

  // Walks two nested chains: one record per needed file, and under it one per version wanted from
  // that file. nRecords counts across both loops, so kMaxRecords bounds the whole walk even when
  // the offsets lead back to an earlier record.
  bool ReadVerneed(std::string& strReason) {
    uint64_t nAt = m_nVerneed;
    for (size_t nRecords = 0;; ++nRecords) {
      Elf64_Verneed need;
      if (nRecords > kMaxRecords || !m_file.ReadAt(nAt, need))
        return Malformed("version needs out of bounds", strReason);
      if (need.vn_version != 1) return Malformed("version needs of unknown format", strReason);
      std::string_view strFile;
      if (!m_file.StringAt(need.vn_file, strFile))
        return Malformed("version needs out of bounds", strReason);
      // Offsets are relative to the record that holds them: vn_aux and vn_next to the file's
      // record, vna_next to the version's.
      uint64_t nAux = nAt + need.vn_aux;
      for (;; ++nRecords) {
        Elf64_Vernaux aux;
        std::string_view strName;
        if (nRecords > kMaxRecords || !m_file.ReadAt(nAux, aux) ||
            !m_file.StringAt(aux.vna_name, strName))
          return Malformed("version needs out of bounds", strReason);
        m_file.m_vecVersionNeeds.push_back(
            {strFile, strName, aux.vna_hash, (aux.vna_flags & VER_FLG_WEAK) != 0});
        // The low 15 bits are the index that the symbol version table uses, and the top bit marks
        // the version hidden: 0x8003 is stored under index 3 with the hidden flag set.
        m_file.m_versions[aux.vna_other & 0x7fff] = {strName, aux.vna_hash,
                                                     (aux.vna_other & 0x8000) != 0, strFile};
        if (aux.vna_next == 0) break;
        nAux += aux.vna_next;
      }
      if (need.vn_next == 0) return true;
      nAt += need.vn_next;
    }
  }

  // Reads only the first auxiliary record of a definition, which holds the version's own name;
  // further ones name the versions it builds on.
  bool ReadVerdef(std::string& strReason) {
    uint64_t nAt = m_file.m_nVerdef;
    for (size_t nRecords = 0;; ++nRecords) {
      Elf64_Verdef def;
      Elf64_Verdaux aux;
      std::string_view strName;
      if (nRecords > kMaxRecords || !m_file.ReadAt(nAt, def) ||
          !m_file.ReadAt(nAt + def.vd_aux, aux) || !m_file.StringAt(aux.vda_name, strName))
        return Malformed("version definitions out of bounds", strReason);
      if (def.vd_version != 1) return Malformed("version definitions of unknown format", strReason);
      // The base version is listed here too, so DefinesVersion finds it although m_versions leaves
      // it out.
      m_file.m_vecVersionDefs.push_back({def.vd_hash, strName});
      // The base version names the file; no symbol is bound to it by name.
      if ((def.vd_flags & VER_FLG_BASE) == 0)
        m_file.m_versions[def.vd_ndx & 0x7fff] = {strName, def.vd_hash, false, std::string_view()};
      if (def.vd_next == 0) return true;
      nAt += def.vd_next;
    }
  }

  // The undefined symbols that the relocations bind, each symbol and kind of
  // slot once.
  bool ReadRelocations(std::string& strReason) {
    // Only entries with an explicit addend (Elf64_Rela) are understood, so DT_REL, or a PLT table
    // not declared as DT_RELA, is refused before a table is read in the wrong layout.
    if (m_bRel || (m_nJmprel && m_nPltRel != DT_RELA))
      return Malformed("relocations of another format", strReason);
    // A missing entry size, held as 0, is accepted.
    if (m_nRelaEnt && m_nRelaEnt != sizeof(Elf64_Rela))
      return Malformed("relocation entry size", strReason);
    // The two ranges may overlap; a symbol met again in the same kind of slot is dropped through
    // m_symbolsSeen.
    return ReadTable(m_nRela, m_nRelaSize, strReason) &&
           ReadTable(m_nJmprel, m_nPltSize, strReason);
  }

  bool ReadTable(uint64_t nAddress, uint64_t nSize, std::string& strReason) {
    if (nSize == 0) return true;
    uint64_t nOffset = 0;
    // The whole table must lie within one segment, so the loop below can index from nOffset
    // without further checks.
    if (!m_file.Offset(nAddress, nSize, nOffset))
      return Malformed("relocations out of bounds", strReason);
    if (m_file.m_nSymtab == 0 || (m_nSymEnt && m_nSymEnt != sizeof(Elf64_Sym)))
      return Malformed("no symbol table", strReason);
    // The division rounds down, so bytes after the last whole entry are not read.
    for (uint64_t i = 0; i < nSize / sizeof(Elf64_Rela); ++i) {
      Elf64_Rela rela;
      std::memcpy(&rela, m_file.m_pData + nOffset + i * sizeof(rela), sizeof(rela));
      uint64_t nSym = ELF64_R_SYM(rela.r_info);
      uint32_t nType = ELF64_R_TYPE(rela.r_info);
      // These entries need no lookup by name: symbol 0 is the null symbol, and a relative
      // relocation only adds the load address.
      if (nSym == 0 || nType == R_X86_64_NONE || nType == R_X86_64_RELATIVE) continue;
      // The kind of slot is part of the key because Matches treats the two differently: a symbol
      // used both by a call through the PLT and by a data slot gives two references.
      bool bPlt = nType == R_X86_64_JUMP_SLOT;
      if (!m_symbolsSeen.insert({nSym, bPlt}).second) continue;
      if (!Reference(nSym, bPlt, strReason)) return false;
    }
    return true;
  }

  // Returns true also when the symbol needs no search or is already recorded; false means the file
  // is refused.
  bool Reference(uint64_t nSym, bool bPlt, std::string& strReason) {
    Elf64_Sym sym;
    ElfReference ref;
    if (!m_file.Symbol(nSym, sym) || !m_file.StringAt(sym.st_name, ref.strName))
      return Malformed("relocated symbol out of bounds", strReason);
    // Symbols the file defines, or binds to itself, bind without a search.
    if (sym.st_shndx != SHN_UNDEF || ELF64_ST_BIND(sym.st_info) == STB_LOCAL ||
        ELF64_ST_VISIBILITY(sym.st_other) != STV_DEFAULT)
      return true;
    ref.bWeak = ELF64_ST_BIND(sym.st_info) == STB_WEAK;
    ref.bPlt = bPlt;
    // Stays 0 when the file has no symbol version table.
    uint16_t nVersion = 0;
    // Version entries are 2 bytes each, in the order of the symbols: that of symbol 5 is 10 bytes
    // into the table.
    if (m_file.m_nVersym && !m_file.ReadAt(m_file.m_nVersym + 2 * nSym, nVersion))
      return Malformed("symbol versions out of bounds", strReason);
    auto found = m_file.m_versions.find(nVersion & 0x7fff);
    // A hash of 0 stands for no version, so such a reference stays unversioned.
    if (found != m_file.m_versions.end() && found->second.nHash != 0) {
      ref.bVersioned = true;
      ref.version = found->second;
    }
    // Symbols that share their name's bytes and version are one reference.
    auto key = std::make_tuple(ref.strName.data(), ref.strName.size(), ref.version.strName.data(),
                               ref.version.strName.size(), ref.bWeak, ref.bPlt);
    if (!m_namesSeen.insert(key).second) return true;
    // Counted after duplicates are dropped. Names may overlap in the string table, one being the
    // tail of another, so their sum can be far larger than the table itself.
    m_nReferencedBytes += ref.strName.size();
    if (m_nReferencedBytes > kMaxReferencedBytes)
      return Malformed("referenced symbol names longer than 64 MiB in all", strReason);
    m_file.m_vecReferences.push_back(ref);
    return true;
  }

  CElfFile& m_file;
  Elf64_Ehdr m_header{};
  Elf64_Phdr m_dynamic{}, m_interp{};
  bool m_bDynamic = false, m_bInterp = false, m_bRel = false;
  std::set<std::pair<uint64_t, bool>> m_symbolsSeen;  // symbol index, PLT slot
  // Compares addresses and lengths, not text, which is cheap and works because the views point
  // into an image that stays in place. The same text stored at two addresses gives two entries.
  std::set<std::tuple<const char*, size_t, const char*, size_t, bool, bool>> m_namesSeen;
  uint64_t m_nReferencedBytes = 0;
  uint64_t m_nSymEnt = 0, m_nVerneed = 0, m_nRela = 0, m_nRelaSize = 0, m_nRelaEnt = 0,
           m_nJmprel = 0, m_nPltSize = 0, m_nPltRel = 0;
};

CElfFile::CElfFile(const unsigned char* pData, size_t nSize, void* pMapping)
    : m_pData(pData), m_nSize(nSize), m_pMapping(pMapping) {}

// Unmaps only a mapping it was given: Parse passes null, and that image remains the caller's.
CElfFile::~CElfFile() {
  if (m_pMapping) munmap(m_pMapping, m_nSize);
}

// Copies nothing, so pData must stay valid and unchanged as long as the file is used. pFile is
// replaced only on kOk; on another verdict it keeps what it held and strReason says why.
ElfRead CElfFile::Parse(const unsigned char* pData, size_t nSize, std::unique_ptr<CElfFile>& pFile,
                        std::string& strReason) {
  std::unique_ptr<CElfFile> pNew(new CElfFile(pData, nSize, nullptr));
  ElfRead eRead = CReader(*pNew).Read(strReason);
  if (eRead == ElfRead::kOk) pFile = std::move(pNew);
  return eRead;
}

ElfRead CElfFile::Read(const std::string& strPath, std::unique_ptr<CElfFile>& pFile,
                       std::string& strReason) {
  // Not blocking: a FIFO is refused, not waited on.
  int nFd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (nFd < 0) {
    // Saved first, since later calls may change errno. A path that does not exist or may not be
    // accessed counts as kAbsent; other failures, such as running out of descriptors, are
    // kUnopened.
    int nOpenErrno = errno;
    return Refuse(
        nOpenErrno == ENOENT || nOpenErrno == EACCES ? ElfRead::kAbsent : ElfRead::kUnopened,
        hostsvc::ErrnoText(nOpenErrno), strReason);
  }
  struct stat st;
  bool bStat = fstat(nFd, &st) == 0;
  // Taken before close, which may set errno itself. It is used only when fstat failed.
  int nStatErrno = errno;
  if (!bStat || !S_ISREG(st.st_mode)) {
    close(nFd);
    return Refuse(ElfRead::kRefused, bStat ? "not a regular file" : hostsvc::ErrnoText(nStatErrno),
                  strReason);
  }
  Mapping mapping;
  // mmap refuses a length of 0, so an empty file goes on with a null image and the header check
  // refuses it.
  if (st.st_size > 0) {
    void* pData = mmap(nullptr, st.st_size, PROT_READ, MAP_PRIVATE, nFd, 0);
    int nMapErrno = errno;
    // A mapping outlives its descriptor, so the descriptor can be closed whether or not mmap
    // succeeded.
    close(nFd);
    if (pData == MAP_FAILED)
      return Refuse(ElfRead::kRefused, hostsvc::ErrnoText(nMapErrno), strReason);
    mapping.pData = pData;
    mapping.nSize = st.st_size;
  } else {
    close(nFd);
  }
  // The guard is released only after this statement: if the allocation throws, it still unmaps.
  // From then on pNew does so, also when the reader refuses the file.
  std::unique_ptr<CElfFile> pNew(
      new CElfFile(static_cast<const unsigned char*>(mapping.pData), mapping.nSize, mapping.pData));
  mapping.pData = nullptr;  // the file owns it now
  ElfRead eRead = CReader(*pNew).Read(strReason);
  if (eRead == ElfRead::kOk) pFile = std::move(pNew);
  return eRead;
}

// Returns an empty string when the file may be loaded as a library. A position-independent
// executable has type ET_DYN as well, so only its flag tells it from a library; DF_1_NOOPEN
// matters only for dlopen, not for a library loaded as a dependency.
std::string CElfFile::RefusedAsLibrary(bool bDlopen) const {
  if (m_nType != ET_DYN) return "cannot dynamically load executable";
  if (m_nFlags1 & DF_1_PIE) return "cannot dynamically load position-independent executable";
  if (bDlopen && (m_nFlags1 & DF_1_NOOPEN)) return "shared object cannot be dlopen()ed";
  return std::string();
}

bool CElfFile::NoDefaultLib() const { return (m_nFlags1 & DF_1_NODEFLIB) != 0; }

// Translates a virtual address to a file offset, provided nSize bytes from there lie within one
// segment. With a segment at address 0x1000, file offset 0x200 and size 0x300, address 0x1010
// gives 0x210; 16 bytes at 0x12f8 fail, as only 8 are left.
bool CElfFile::Offset(uint64_t nAddress, uint64_t nSize, uint64_t& nOffset) const {
  for (const Load& load : m_vecLoads) {
    // The lower bound is tested first, so the subtraction cannot wrap. Later sizes are compared
    // with what is left instead of being added up, for the same reason.
    if (nAddress < load.nAddress || nAddress - load.nAddress > load.nFileSize) continue;
    uint64_t nInto = nAddress - load.nAddress;
    if (nSize > load.nFileSize - nInto) continue;
    nOffset = load.nOffset + nInto;
    return true;
  }
  return false;
}

template <class T>
bool CElfFile::ReadAt(uint64_t nAddress, T& value) const {
  uint64_t nOffset = 0;
  // On failure value keeps what it held, which callers rely on when they initialise it to 0.
  if (!Offset(nAddress, sizeof(T), nOffset)) return false;
  std::memcpy(&value, m_pData + nOffset, sizeof(T));  // the image need not be aligned for T
  return true;
}

bool CElfFile::StringAt(uint64_t nIndex, std::string_view& str) const {
  // A table size of 0 means that none was given; the segment and the image then set the limit.
  if (m_nStrtab == 0 || (m_nStrSize && nIndex >= m_nStrSize)) return false;
  uint64_t nOffset = 0;
  // The first test catches an index that wraps the address round to a low one.
  if (m_nStrtab + nIndex < m_nStrtab || !Offset(m_nStrtab + nIndex, 1, nOffset)) return false;
  // To the end of the string table, or of the segment that holds it.
  uint64_t nMost = m_nStrSize ? m_nStrSize - nIndex : m_nSize - nOffset;
  // Narrows the limit to the segments that hold the string's first byte. A table of 100 bytes
  // leaves 10 for index 90, and fewer if the segment ends sooner.
  for (const Load& load : m_vecLoads)
    if (nOffset >= load.nOffset && nOffset - load.nOffset < load.nFileSize)
      nMost = std::min<uint64_t>(nMost, load.nFileSize - (nOffset - load.nOffset));
  const char* pBegin = reinterpret_cast<const char*>(m_pData + nOffset);
  const void* pEnd = std::memchr(pBegin, '\0', nMost);
  if (!pEnd) return false;
  str = std::string_view(pBegin, static_cast<const char*>(pEnd) - pBegin);
  return true;
}

// Compares in place, without first looking for the string's end as StringAt does. It asks for one
// byte more than the name, the terminating zero, so that "foo" does not match "foobar".
bool CElfFile::NameIs(uint64_t nIndex, std::string_view strName) const {
  uint64_t nOffset = 0;
  if (m_nStrtab == 0 || (m_nStrSize && nIndex >= m_nStrSize) || m_nStrtab + nIndex < m_nStrtab ||
      !Offset(m_nStrtab + nIndex, strName.size() + 1, nOffset))
    return false;
  return std::memcmp(m_pData + nOffset, strName.data(), strName.size()) == 0 &&
         m_pData[nOffset + strName.size()] == '\0';
}

namespace {

// Whether the loader binds a reference to this definition: hidden and
// internal ones are local to their file, and of the bindings only global,
// weak and unique ones are used.
bool Binds(const Elf64_Sym& sym) {
  unsigned nVisibility = ELF64_ST_VISIBILITY(sym.st_other);
  unsigned nBinding = ELF64_ST_BIND(sym.st_info);
  return nVisibility != STV_HIDDEN && nVisibility != STV_INTERNAL &&
         (nBinding == STB_GLOBAL || nBinding == STB_WEAK || nBinding == STB_GNU_UNIQUE);
}

}  // namespace

bool CElfFile::Symbol(uint64_t nIndex, Elf64_Sym& sym) const {
  // The limit keeps the multiplication and the addition below from wrapping. The number of symbols
  // is not known here, so an index is good if its entry lies within a segment.
  if (m_nSymtab == 0 || nIndex > (~0ull - m_nSymtab) / sizeof(Elf64_Sym)) return false;
  return ReadAt(m_nSymtab + nIndex * sizeof(Elf64_Sym), sym);
}

bool CElfFile::DefinesVersion(uint32_t nHash, std::string_view strName) const {
  // The hash is compared first, so that names are compared only when the hashes agree.
  for (const auto& def : m_vecVersionDefs)
    if (def.first == nHash && def.second == strName) return true;
  return false;
}

// A null pVersion stands for a reference without a version. A file without a symbol or string
// table defines nothing.
bool CElfFile::Defines(std::string_view strName, const ElfVersion* pVersion, bool bPlt) const {
  if (m_nSymtab == 0 || m_nStrtab == 0) return false;
  // ld.so uses the GNU hash table when there is one.
  return m_nGnuHash ? InGnuHash(strName, pVersion, bPlt) : InSysvHash(strName, pVersion, bPlt);
}

// The loader's check of one candidate (check_match, then the binding).
// nVersions counts the versioned definitions an unversioned reference could
// take; the last one is taken when it is the only one.
bool CElfFile::Matches(uint64_t nIndex, std::string_view strName, const ElfVersion* pVersion,
                       bool bPlt, const Elf64_Sym& sym, int& nVersions,
                       bool& bVersionedFound) const {
  unsigned nType = ELF64_ST_TYPE(sym.st_info);
  // A value of 0 means no definition, except for an absolute symbol or a thread-local one, whose
  // value is an offset that may be 0. An undefined symbol with a value is the address an
  // executable gives a function through its own PLT: good for comparing pointers, but no target
  // for a PLT slot.
  if ((sym.st_value == 0 && sym.st_shndx != SHN_ABS && nType != STT_TLS) ||
      (bPlt && sym.st_shndx == SHN_UNDEF))
    return false;
  constexpr unsigned kDefining = (1 << STT_NOTYPE) | (1 << STT_OBJECT) | (1 << STT_FUNC) |
                                 (1 << STT_COMMON) | (1 << STT_TLS) | (1 << STT_GNU_IFUNC);
  // The mask leaves out types such as section and file symbols. The name comes last, being the
  // costliest test.
  if (nType > 31 || !((1u << nType) & kDefining) || !NameIs(sym.st_name, strName)) return false;
  uint16_t nVersym = 0;
  // When the file has no version table, or its entry cannot be read, the version is not considered
  // and the name decides.
  bool bVersym = m_nVersym && ReadAt(m_nVersym + 2 * nIndex, nVersym);
  if (pVersion && bVersym) {
    auto found = m_versions.find(nVersym & 0x7fff);
    ElfVersion here = found == m_versions.end() ? ElfVersion() : found->second;
    // A definition with the same hash and name is accepted. A different one passes only if it has
    // no version at all and neither the reference nor the symbol is marked hidden, so an
    // unversioned library can still satisfy a versioned reference.
    if ((here.nHash != pVersion->nHash || here.strName != pVersion->strName) &&
        (pVersion->bHidden || here.nHash != 0 || (nVersym & 0x8000)))
      return false;
  } else if (!pVersion && bVersym && (nVersym & 0x7fff) >= 3) {
    // Indexes 0 to 2 are accepted at once, by the return below. From 3 on, a definition that is
    // not hidden is only counted, and the first sets the flag that makes the caller keep a copy.
    // With two of them the count ends at 2 and neither is used.
    if ((nVersym & 0x8000) == 0 && nVersions++ == 0) bVersionedFound = true;
    return false;
  }
  return true;
}

// The first definition found is used when it binds; one that does not ends
// the search in this file all the same.
bool CElfFile::InGnuHash(std::string_view strName, const ElfVersion* pVersion, bool bPlt) const {
  uint32_t header[4];  // buckets, first hashed symbol, bloom words, bloom shift
  for (int i = 0; i < 4; ++i)
    if (!ReadAt(m_nGnuHash + uint64_t{4} * i, header[i])) return false;
  // No buckets would mean a division by zero below, and no bloom words would turn the mask into
  // all ones.
  if (header[0] == 0 || header[2] == 0) return false;
  uint32_t h = GnuHash(strName);
  uint64_t nBloomAt = m_nGnuHash + 16;
  uint64_t nWord = 0;
  // The bloom filter rules out most absent names with a single read: two bits of one word must
  // both be set. For hash 177670 and 4 words, 177670 / 64 = 2776 and 2776 & 3 selects word 0; the
  // bits are 177670 % 64 = 6 and, with a shift of 6, 2776 % 64 = 24.
  if (!ReadAt(nBloomAt + uint64_t{8} * ((h / 64) & (header[2] - 1)), nWord)) return false;
  // The shift is taken modulo 32, as the processor takes it.
  if (!((nWord >> (h % 64)) & (nWord >> ((h >> (header[3] & 31)) % 64)) & 1)) return false;
  uint64_t nBucketsAt = nBloomAt + 8ull * header[2];
  uint32_t nSymbol = 0;
  // The bucket holds the lowest symbol index of its chain. 0 marks an empty bucket, and symbols
  // below the first hashed one have no chain entry.
  if (!ReadAt(nBucketsAt + 4ull * (h % header[0]), nSymbol) || nSymbol == 0 || nSymbol < header[1])
    return false;
  // Moved back by the first hashed symbol, so the loop can index with the symbol's own number.
  // With 3 buckets and first symbol 5, symbol 5 is at 12 - 20 + 20 = 12 bytes past the buckets'
  // start, right after them.
  uint64_t nChainAt = nBucketsAt + 4ull * header[0] - 4ull * header[1];
  int nVersions = 0;
  bool bVersionedFound = false;
  Elf64_Sym sym{}, versioned{};
  for (uint64_t i = nSymbol; i - nSymbol < kMaxRecords; ++i) {
    uint32_t nHash = 0;
    if (!ReadAt(nChainAt + 4 * i, nHash)) break;
    bool bFound = false;
    // The lowest bit of a chain entry is the end mark and not part of the hash, so it is left out
    // of the comparison.
    if (((nHash ^ h) >> 1) == 0 && Symbol(i, sym)) {
      bool bWasFound = bVersionedFound;
      bFound = Matches(i, strName, pVersion, bPlt, sym, nVersions, bVersionedFound);
      // Copied when the flag first turns true, because sym is overwritten by the next candidate.
      if (bVersionedFound && !bWasFound) versioned = sym;
    }
    if (bFound) return Binds(sym);
    // A set lowest bit marks the last symbol of the chain.
    if (nHash & 1) break;
  }
  // Reached when no candidate was accepted outright: a lone versioned definition then serves an
  // unversioned reference.
  return nVersions == 1 && Binds(versioned);
}

bool CElfFile::InSysvHash(std::string_view strName, const ElfVersion* pVersion, bool bPlt) const {
  uint32_t nBuckets = 0, nChains = 0;
  // The table starts with the two counts, followed by the buckets and then one chain entry per
  // symbol, 4 bytes each.
  if (m_nHash == 0 || !ReadAt(m_nHash, nBuckets) || !ReadAt(m_nHash + 4, nChains) || nBuckets == 0)
    return false;
  uint32_t nSymbol = 0;
  if (!ReadAt(m_nHash + 8 + 4ull * (SysvHash(strName) % nBuckets), nSymbol)) return false;
  uint64_t nChainAt = m_nHash + 8 + 4ull * nBuckets;
  int nVersions = 0;
  bool bVersionedFound = false;
  Elf64_Sym sym{}, versioned{};
  // A chain cannot have more symbols than the table has entries, so the step count ends a chain
  // that loops.
  for (uint32_t nSteps = 0; nSymbol != STN_UNDEF && nSteps <= nChains && nSteps < kMaxRecords;
       ++nSteps) {
    if (Symbol(nSymbol, sym)) {
      bool bWasFound = bVersionedFound;
      // This table stores no hashes, so the symbols on the chain are told apart by comparing
      // names.
      if (Matches(nSymbol, strName, pVersion, bPlt, sym, nVersions, bVersionedFound))
        return Binds(sym);
      if (bVersionedFound && !bWasFound) versioned = sym;
    }
    // The chain entry of a symbol holds the index of the next one; STN_UNDEF ends the chain.
    if (!ReadAt(nChainAt + 4ull * nSymbol, nSymbol)) break;
  }
  return nVersions == 1 && Binds(versioned);
}

}  // namespace swhost
