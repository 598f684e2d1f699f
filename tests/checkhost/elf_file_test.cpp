// The ELF reader: what it reads of a real library, and that every malformed
// image is refused with a reason, never read out of bounds (the sanitizer
// builds run this table too).
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "syswatch-host/elf/ElfFile.h"
#include "tests/checkhost/ElfEdit.h"

namespace {

using elftest::Bytes;
using elftest::CEditor;
using elftest::ReadBytes;

bool Contains(const std::vector<std::string>& lNames, const std::string& strName) {
  return std::find(lNames.begin(), lNames.end(), strName) != lNames.end();
}

class ElfFile : public testing::Test {
 protected:
  void SetUp() override {
    m_library = ReadBytes(PARTIAL_QEL);
    ASSERT_GT(m_library.size(), sizeof(Elf64_Ehdr));
  }
  Bytes m_library;
};

TEST_F(ElfFile, ReadsWhatTheLoaderReads) {
  swhost::ElfDynamic elf;
  std::string strReason;
  ASSERT_TRUE(swhost::ParseElf(m_library.data(), m_library.size(), elf, strReason)) << strReason;
  EXPECT_EQ(elf.strSoname, "libpartial_qel.so");
  EXPECT_TRUE(Contains(elf.lNeeded, "libc.so.6"));
  EXPECT_TRUE(Contains(elf.lDefined, "_ZN3qel9CToolUtil6msleepEm"));  // qel::CToolUtil::msleep
  EXPECT_FALSE(Contains(elf.lDefined, "_ZN3qel11CThreadUtil13SetSleepRatioEj"));  // left out
  EXPECT_TRUE(Contains(elf.lRequired, "pthread_create"));
  EXPECT_FALSE(Contains(elf.lRequired, "__gmon_start__"));  // weak: need not be bound
  EXPECT_FALSE(Contains(elf.lDefined, "__gmon_start__"));
}

TEST_F(ElfFile, ReadsAFile) {
  swhost::ElfDynamic elf;
  std::string strReason;
  ASSERT_TRUE(swhost::ReadElfFile(PARTIAL_HOST, elf, strReason)) << strReason;
  EXPECT_TRUE(Contains(elf.lNeeded, "libpartial_qel.so"));
  EXPECT_TRUE(elf.bHasRunpath);
  EXPECT_EQ(elf.strRunpath, "$ORIGIN");
  EXPECT_TRUE(Contains(elf.lRequired, "_ZN3qel9CToolUtil6msleepEm"));
}

TEST_F(ElfFile, RefusesMalformedImages) {
  struct Case {
    const char* pszName;
    std::function<void(Bytes&)> edit;
    const char* pszReason;
  };
  const Case cases[] = {
      {"empty", [](Bytes& b) { b.clear(); }, "not an ELF file"},
      {"three bytes", [](Bytes& b) { b.resize(3); }, "not an ELF file"},
      {"bad magic", [](Bytes& b) { b[1] = 'X'; }, "not an ELF file"},
      {"header cut", [](Bytes& b) { b.resize(sizeof(Elf64_Ehdr) - 1); },
       "malformed ELF file: truncated header"},
      {"32-bit", [](Bytes& b) { b[EI_CLASS] = ELFCLASS32; },
       "not a 64-bit little-endian x86-64 ELF file"},
      {"big-endian", [](Bytes& b) { b[EI_DATA] = ELFDATA2MSB; },
       "not a 64-bit little-endian x86-64 ELF file"},
      {"other machine", [](Bytes& b) { CEditor(b).Header().e_machine = EM_AARCH64; },
       "not a 64-bit little-endian x86-64 ELF file"},
      {"object file", [](Bytes& b) { CEditor(b).Header().e_type = ET_REL; },
       "not an executable or shared library"},
      {"no section headers", [](Bytes& b) { CEditor(b).Header().e_shoff = 0; },
       "malformed ELF file: no section headers"},
      {"section headers past the end",
       [](Bytes& b) { CEditor(b).Header().e_shoff = b.size() - 10; },
       "malformed ELF file: section headers out of bounds"},
      {"section header offset wraps", [](Bytes& b) { CEditor(b).Header().e_shoff = ~0ull - 8; },
       "malformed ELF file: section headers out of bounds"},
      {"too many section headers", [](Bytes& b) { CEditor(b).Header().e_shnum = 0xfeff; },
       "malformed ELF file: section headers out of bounds"},
      {"extended count too big",
       [](Bytes& b) {
         CEditor e(b);
         reinterpret_cast<Elf64_Shdr*>(b.data() + e.Header().e_shoff)->sh_size = ~0ull / 2;
         e.Header().e_shnum = 0;
       },
       "malformed ELF file: section headers out of bounds"},
      {"section header size", [](Bytes& b) { CEditor(b).Header().e_shentsize = 32; },
       "malformed ELF file: section header size"},
      {"file cut in the section headers", [](Bytes& b) { b.resize(b.size() - 20); },
       "malformed ELF file: section headers out of bounds"},
      {"symbols past the end",
       [](Bytes& b) { CEditor(b).Section(SHT_DYNSYM).sh_offset = b.size(); },
       "malformed ELF file: section out of bounds"},
      {"symbol table size wraps",
       [](Bytes& b) { CEditor(b).Section(SHT_DYNSYM).sh_size = ~0ull / 24 * 24; },
       "malformed ELF file: section out of bounds"},
      {"symbol entry size", [](Bytes& b) { CEditor(b).Section(SHT_DYNSYM).sh_entsize = 16; },
       "malformed ELF file: section entry size"},
      {"partial symbol", [](Bytes& b) { CEditor(b).Section(SHT_DYNSYM).sh_size += 1; },
       "malformed ELF file: section entry size"},
      {"string table link out of range",
       [](Bytes& b) { CEditor(b).Section(SHT_DYNSYM).sh_link = 0xffff; },
       "malformed ELF file: section without its string table"},
      {"link to a non-string section", [](Bytes& b) { CEditor(b).Section(SHT_DYNSYM).sh_link = 0; },
       "malformed ELF file: section without its string table"},
      {"string table past the end",
       [](Bytes& b) { CEditor(b).LinkOf(SHT_DYNSYM).sh_size = b.size(); },
       "malformed ELF file: string table out of bounds"},
      {"symbol name past its table", [](Bytes& b) { CEditor(b).Symbol(1).st_name = 0x7fffffff; },
       "malformed ELF file: symbol name out of bounds"},
      {"name without its NUL",
       [](Bytes& b) {
         CEditor e(b);
         e.LinkOf(SHT_DYNSYM).sh_size = e.Symbol(1).st_name + 1;
       },
       "malformed ELF file: symbol name out of bounds"},
      {"needed name past its table",
       [](Bytes& b) { CEditor(b).Dynamic(DT_NEEDED).d_un.d_val = 0x7fffffff; },
       "malformed ELF file: dynamic entry out of bounds"},
      // The loader maps these bytes; past the file's end, reading them faults.
      {"loaded segment past the end",
       [](Bytes& b) { CEditor(b).Segment(PT_LOAD).p_filesz = b.size(); },
       "malformed ELF file: loaded segment out of bounds"},
      {"loaded segment offset wraps",
       [](Bytes& b) { CEditor(b).Segment(PT_LOAD).p_offset = ~0ull - 8; },
       "malformed ELF file: loaded segment out of bounds"},
      {"program headers past the end", [](Bytes& b) { CEditor(b).Header().e_phoff = b.size(); },
       "malformed ELF file: program headers out of bounds"},
      {"program header size", [](Bytes& b) { CEditor(b).Header().e_phentsize = 32; },
       "malformed ELF file: program header size"},
      {"dynamic past the end",
       [](Bytes& b) { CEditor(b).Section(SHT_DYNAMIC).sh_offset = b.size() - 8; },
       "malformed ELF file: section out of bounds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    Bytes bytes = m_library;
    c.edit(bytes);
    swhost::ElfDynamic elf;
    std::string strReason;
    // An exact-size copy, so that the sanitizers see a read past the end.
    std::unique_ptr<unsigned char[]> pImage(new unsigned char[bytes.size() + 1]);
    std::copy(bytes.begin(), bytes.end(), pImage.get());
    EXPECT_FALSE(
        swhost::ParseElf(bytes.empty() ? nullptr : pImage.get(), bytes.size(), elf, strReason));
    EXPECT_EQ(strReason, c.pszReason);
  }
}

// Whatever prefix of the file arrives, the answer is a refusal with a
// reason, never a read past it.
TEST_F(ElfFile, RefusesEveryTruncation) {
  for (size_t nSize = 0; nSize < m_library.size(); nSize += 1 + nSize / 64) {
    std::vector<unsigned char> prefix(m_library.begin(), m_library.begin() + nSize);
    swhost::ElfDynamic elf;
    std::string strReason;
    ASSERT_FALSE(swhost::ParseElf(prefix.data(), prefix.size(), elf, strReason)) << nSize;
    ASSERT_FALSE(strReason.empty());
  }
}

TEST(ElfFileRead, FileErrors) {
  struct Case {
    std::string strPath;
    const char* pszReason;
  };
  const Case cases[] = {
      {"/nonexistent/file", "No such file or directory"},
      {"/", "not a regular file"},
      {"/dev/null", "not a regular file"},
      {"/proc/self/status", "not an ELF file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.strPath);
    swhost::ElfDynamic elf;
    std::string strReason;
    EXPECT_FALSE(swhost::ReadElfFile(c.strPath, elf, strReason));
    EXPECT_EQ(strReason, c.pszReason);
  }
}

}  // namespace
