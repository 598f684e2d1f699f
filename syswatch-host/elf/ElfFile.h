// One ELF file as the dynamic loader reads it: through its program headers
// and dynamic section only (section headers are never read, as ld.so never
// reads them): the libraries it names, where it says to look for them, the
// symbol versions it needs and defines, the undefined symbols its
// relocations bind, and whether a name would bind to one of its definitions,
// found through its hash table as ld.so finds it. Only 64-bit little-endian
// x86-64 executables and shared objects are read. Every address is checked
// against the file before it is read, so a truncated or hostile file is
// refused, never read out of bounds; names are views into the file, never
// copies, so what the object holds is bounded by the file's size.
#pragma once

#include <elf.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace swhost {

// What reading a file gives, in the loader's terms: a file that is not there
// or may not be opened is looked for further on the search path (kAbsent), as
// is one of another class or machine (kSkipped); one that cannot be opened for
// another reason (a symbolic-link loop, a socket) ends the search list it is
// in, when its folder exists (kUnopened); any other file it cannot use stops
// its search with an error (kRefused).
enum class ElfRead { kOk, kAbsent, kSkipped, kUnopened, kRefused };

// A symbol version, as a reference asks for it or a definition carries it.
struct ElfVersion {
  std::string_view strName;
  uint32_t nHash = 0;        // as the file stores it
  bool bHidden = false;      // a reference that only this exact version may satisfy
  std::string_view strFile;  // of a reference: the library that is to define it
};

// An undefined symbol that a relocation binds.
struct ElfReference {
  std::string_view strName;
  bool bWeak = false;       // may stay unbound
  bool bPlt = false;        // a PLT slot, which an undefined symbol's address cannot fill
  bool bVersioned = false;  // then version says which
  ElfVersion version;
};

// A version that a library must define (DT_VERNEED).
struct ElfVersionNeed {
  std::string_view strFile;
  std::string_view strVersion;
  uint32_t nHash = 0;
  bool bWeak = false;  // a missing weak version is no error
};

class CElfFile {
 public:
  // Reads the image, which is not copied and must outlive the object.
  static ElfRead Parse(const unsigned char* pData, size_t nSize, std::unique_ptr<CElfFile>& pFile,
                       std::string& strReason);
  // Reads the file at strPath, which the object keeps mapped.
  static ElfRead Read(const std::string& strPath, std::unique_ptr<CElfFile>& pFile,
                      std::string& strReason);
  ~CElfFile();

  // Why the loader refuses to load this file as a library ("" when it does
  // not): an executable, or one that forbids dlopen when bDlopen.
  std::string RefusedAsLibrary(bool bDlopen) const;
  std::string_view Interpreter() const { return m_strInterpreter; }  // PT_INTERP
  std::string_view Soname() const { return m_strSoname; }
  const std::vector<std::string_view>& Needed() const { return m_vecNeeded; }
  std::string_view Rpath() const {
    return m_strRpath;
  }  // empty when DT_RUNPATH exists, as ld.so reads it
  std::string_view Runpath() const { return m_strRunpath; }
  bool HasRunpath() const { return m_bHasRunpath; }
  bool NoDefaultLib() const;  // linked with -z nodefaultlib
  const std::vector<ElfReference>& References() const { return m_vecReferences; }
  const std::vector<ElfVersionNeed>& VersionNeeds() const { return m_vecVersionNeeds; }
  bool DefinesVersions() const { return m_nVerdef != 0; }
  // Whether a DT_VERNEED of another file naming this one is satisfied here.
  bool DefinesVersion(uint32_t nHash, std::string_view strName) const;
  // Whether a reference to strName (of pVersion, null for none) binds to a
  // definition of this file, by the loader's rules: found through the hash
  // table, not of value 0, of a type that defines code or data, of a
  // matching and, for an unversioned reference, not hidden version, bound
  // global, weak or unique and not hidden or internal in its visibility.
  bool Defines(std::string_view strName, const ElfVersion* pVersion, bool bPlt) const;

 private:
  class CReader;
  CElfFile(const unsigned char* pData, size_t nSize, void* pMapping);
  CElfFile(const CElfFile&) = delete;
  CElfFile& operator=(const CElfFile&) = delete;

  // The file offset of nSize bytes at the address nAddress inside a loaded
  // segment's file part; false when they are not all there.
  bool Offset(uint64_t nAddress, uint64_t nSize, uint64_t& nOffset) const;
  template <class T>
  bool ReadAt(uint64_t nAddress, T& value) const;
  bool StringAt(uint64_t nIndex, std::string_view& str) const;   // in DT_STRTAB
  bool NameIs(uint64_t nIndex, std::string_view strName) const;  // reads no further than strName
  bool Symbol(uint64_t nIndex, Elf64_Sym& sym) const;
  bool Matches(uint64_t nIndex, std::string_view strName, const ElfVersion* pVersion, bool bPlt,
               const Elf64_Sym& sym, int& nVersions, bool& bVersionedFound) const;
  bool InGnuHash(std::string_view strName, const ElfVersion* pVersion, bool bPlt) const;
  bool InSysvHash(std::string_view strName, const ElfVersion* pVersion, bool bPlt) const;

  const unsigned char* m_pData;
  size_t m_nSize;
  void* m_pMapping;  // owned when not null: m_nSize bytes
  uint16_t m_nType = 0;
  struct Load {
    uint64_t nAddress, nOffset, nFileSize;
  };
  std::vector<Load> m_vecLoads;
  std::string_view m_strInterpreter;
  uint64_t m_nStrtab = 0, m_nStrSize = 0, m_nSymtab = 0, m_nGnuHash = 0, m_nHash = 0, m_nVersym = 0,
           m_nVerdef = 0;
  uint64_t m_nFlags1 = 0;
  std::string_view m_strSoname, m_strRpath, m_strRunpath;
  bool m_bHasRunpath = false;
  std::vector<std::string_view> m_vecNeeded;
  std::vector<ElfReference> m_vecReferences;
  std::vector<ElfVersionNeed> m_vecVersionNeeds;
  std::vector<std::pair<uint32_t, std::string_view>> m_vecVersionDefs;  // all, the base one too
  std::map<uint16_t, ElfVersion> m_versions;                            // version index -> version
};

}  // namespace swhost
