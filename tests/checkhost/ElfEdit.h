// Reading an ELF file into bytes and editing them through its headers, for
// tests that need a malformed or altered copy. The image must be a valid
// 64-bit ELF file when an editor is made.
#pragma once

#include <elf.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace elftest {

using Bytes = std::vector<unsigned char>;

inline Bytes ReadBytes(const std::string& strPath) {
  std::ifstream in(strPath, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& strPath, const Bytes& bytes) {
  std::ofstream out(strPath, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Edits the image in place through its header, program and section headers.
class CEditor {
 public:
  explicit CEditor(Bytes& bytes) : m_bytes(bytes) {}
  Elf64_Ehdr& Header() { return *reinterpret_cast<Elf64_Ehdr*>(m_bytes.data()); }
  Elf64_Shdr& Section(uint32_t nType) {
    auto* pSections = reinterpret_cast<Elf64_Shdr*>(m_bytes.data() + Header().e_shoff);
    for (int i = 0; i < Header().e_shnum; ++i)
      if (pSections[i].sh_type == nType) return pSections[i];
    throw std::runtime_error("no such section");
  }
  // The last program header of this type.
  Elf64_Phdr& Segment(uint32_t nType) {
    auto* pSegments = reinterpret_cast<Elf64_Phdr*>(m_bytes.data() + Header().e_phoff);
    for (int i = Header().e_phnum - 1; i >= 0; --i)
      if (pSegments[i].p_type == nType) return pSegments[i];
    throw std::runtime_error("no such segment");
  }
  Elf64_Shdr& LinkOf(uint32_t nType) {
    auto* pSections = reinterpret_cast<Elf64_Shdr*>(m_bytes.data() + Header().e_shoff);
    return pSections[Section(nType).sh_link];
  }
  Elf64_Sym& Symbol(size_t nIndex) {
    return reinterpret_cast<Elf64_Sym*>(m_bytes.data() + Section(SHT_DYNSYM).sh_offset)[nIndex];
  }
  // The first dynamic entry with this tag.
  Elf64_Dyn& Dynamic(Elf64_Sxword nTag) {
    auto* pDyn = reinterpret_cast<Elf64_Dyn*>(m_bytes.data() + Section(SHT_DYNAMIC).sh_offset);
    for (; pDyn->d_tag != DT_NULL; ++pDyn)
      if (pDyn->d_tag == nTag) return *pDyn;
    throw std::runtime_error("no such dynamic entry");
  }

 private:
  Bytes& m_bytes;
};

}  // namespace elftest
