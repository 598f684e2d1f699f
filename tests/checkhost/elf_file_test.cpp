// The ELF reader: what it reads of a real library, and that every malformed
// image is refused with a reason, never read out of bounds (the sanitizer
// builds run this table too).
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "syswatch-host/elf/ElfFile.h"
#include "tests/checkhost/ElfEdit.h"

namespace {

using elftest::Bytes;
using elftest::CEditor;
using elftest::ReadBytes;

// The first reference of that name decides. False means either that the name is not referenced or
// that its binding is the other one, so only a true answer settles both.
bool Refers(const swhost::CElfFile& elf, const std::string& strName, bool bWeak) {
  for (const swhost::ElfReference& ref : elf.References())
    if (ref.strName == strName) return ref.bWeak == bWeak;
  return false;
}

bool Needs(const swhost::CElfFile& elf, const std::string& strName) {
  const auto& lNeeded = elf.Needed();
  return std::find(lNeeded.begin(), lNeeded.end(), strName) != lNeeded.end();
}

// gtest makes a new fixture for each test, so a test may edit m_library in place without changing
// what the next one sees.
class ElfFile : public testing::Test {
 protected:
  void SetUp() override {
    m_library = ReadBytes(PARTIAL_QEL);
    // ReadBytes gives an empty vector for a file it cannot open, and CEditor would cast that to a
    // header. A fatal failure in SetUp keeps the test body from running on it.
    ASSERT_GT(m_library.size(), sizeof(Elf64_Ehdr));
  }
  Bytes m_library;
};

TEST_F(ElfFile, ReadsWhatTheLoaderReads) {
  std::unique_ptr<swhost::CElfFile> pElf;
  std::string strReason;
  ASSERT_EQ(swhost::CElfFile::Parse(m_library.data(), m_library.size(), pElf, strReason),
            swhost::ElfRead::kOk)
      << strReason;
  EXPECT_EQ(pElf->Soname(), "libpartial_qel.so");
  EXPECT_TRUE(Needs(*pElf, "libc.so.6"));
  EXPECT_TRUE(
      pElf->Defines("_ZN3qel9CToolUtil6msleepEm", nullptr, true));  // qel::CToolUtil::msleep
  EXPECT_FALSE(pElf->Defines("_ZN3qel11CThreadUtil13SetSleepRatioEj", nullptr, true));  // left out
  EXPECT_FALSE(pElf->Defines("pthread_create", nullptr, true));  // needed, not defined
  EXPECT_TRUE(Refers(*pElf, "pthread_create", false));
  EXPECT_TRUE(Refers(*pElf, "__gmon_start__", true));  // weak: need not be bound
  EXPECT_FALSE(pElf->Defines("__gmon_start__", nullptr, false));
  EXPECT_EQ(pElf->RefusedAsLibrary(true), "");
  // Starts false, so that a missing reference fails the check as well. Only the six characters of
  // "GLIBC_" are compared, because the number after them depends on the C library the test library
  // was linked against.
  bool bVersioned = false;
  for (const swhost::ElfReference& ref : pElf->References())
    if (ref.strName == "pthread_create")
      bVersioned = ref.bVersioned && ref.version.strName.substr(0, 6) == "GLIBC_";
  EXPECT_TRUE(bVersioned);
}

// The loader never reads section headers: without them, or with garbage in
// them, the file is what it was.
TEST_F(ElfFile, SectionHeadersAreNotRead) {
  Bytes bytes = m_library;
  CEditor e(bytes);
  // Taken before e_shoff is cleared below, since the fill needs it. The fill runs to the end of
  // the file, so whatever follows the section header table is overwritten too.
  size_t nSections = e.Header().e_shoff;
  std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(nSections), bytes.end(), 0xff);
  // Once e_shnum is 0, the editor's Section throws, and with it Symbol and Dynamic. Edits that go
  // through sections have to come before this.
  e.Header().e_shoff = 0;
  e.Header().e_shnum = 0;
  e.Header().e_shstrndx = 0;
  std::unique_ptr<swhost::CElfFile> pElf;
  std::string strReason;
  ASSERT_EQ(swhost::CElfFile::Parse(bytes.data(), bytes.size(), pElf, strReason),
            swhost::ElfRead::kOk)
      << strReason;
  EXPECT_TRUE(pElf->Defines("_ZN3qel9CToolUtil6msleepEm", nullptr, true));
  EXPECT_TRUE(Needs(*pElf, "libc.so.6"));
}

TEST_F(ElfFile, ReadsAFile) {
  std::unique_ptr<swhost::CElfFile> pElf;
  std::string strReason;
  ASSERT_EQ(swhost::CElfFile::Read(PARTIAL_HOST, pElf, strReason), swhost::ElfRead::kOk)
      << strReason;
  EXPECT_TRUE(Needs(*pElf, "libpartial_qel.so"));
  EXPECT_TRUE(pElf->HasRunpath());
  // The string as stored in the file: $ORIGIN is not expanded to a directory.
  EXPECT_EQ(pElf->Runpath(), "$ORIGIN");
  EXPECT_EQ(pElf->Interpreter(), "/lib64/ld-linux-x86-64.so.2");
  EXPECT_TRUE(Refers(*pElf, "_ZN3qel9CToolUtil6msleepEm", false));
}

// Each case alters a fresh copy of the library and expects one exact answer. An edit has to leave
// intact whatever Parse examines earlier, or the case would get another check's reason.
TEST_F(ElfFile, RefusesMalformedImages) {
  using swhost::ElfRead;
  struct Case {
    const char* pszName;
    // Gets the vector itself, so an edit may shorten the image as well as change bytes.
    std::function<void(Bytes&)> edit;
    ElfRead eRead;
    const char* pszReason;
  };
  const ElfRead kRefused = ElfRead::kRefused, kSkipped = ElfRead::kSkipped;
  const Case cases[] = {
      {"empty", [](Bytes& b) { b.clear(); }, kRefused, "not an ELF file"},
      {"three bytes", [](Bytes& b) { b.resize(3); }, kRefused, "not an ELF file"},
      {"bad magic", [](Bytes& b) { b[1] = 'X'; }, kRefused, "not an ELF file"},
      {"header cut", [](Bytes& b) { b.resize(sizeof(Elf64_Ehdr) - 1); }, kRefused,
       "malformed ELF file: truncated header"},
      // The loader passes over another class or machine and looks further.
      {"32-bit", [](Bytes& b) { b[EI_CLASS] = ELFCLASS32; }, kSkipped,
       "not a 64-bit little-endian x86-64 ELF file"},
      {"other machine", [](Bytes& b) { CEditor(b).Header().e_machine = EM_AARCH64; }, kSkipped,
       "not a 64-bit little-endian x86-64 ELF file"},
      {"big-endian", [](Bytes& b) { b[EI_DATA] = ELFDATA2MSB; }, kRefused,
       "not a 64-bit little-endian x86-64 ELF file"},
      {"identification version", [](Bytes& b) { b[EI_VERSION] = 2; }, kRefused,
       "malformed ELF file: identification (version, OS ABI or padding)"},
      {"identification padding", [](Bytes& b) { b[EI_PAD + 1] = 1; }, kRefused,
       "malformed ELF file: identification (version, OS ABI or padding)"},
      {"object file", [](Bytes& b) { CEditor(b).Header().e_type = ET_REL; }, kRefused,
       "not an executable or shared library"},
      {"program headers past the end", [](Bytes& b) { CEditor(b).Header().e_phoff = b.size(); },
       kRefused, "malformed ELF file: program headers out of bounds"},
      {"program header size", [](Bytes& b) { CEditor(b).Header().e_phentsize = 32; }, kRefused,
       "malformed ELF file: program header size"},
      {"no program headers", [](Bytes& b) { CEditor(b).Header().e_phnum = 0; }, kRefused,
       "malformed ELF file: no loadable segments"},
      // The loader maps these bytes; past the file's end, reading them faults.
      {"loaded segment past the end",
       [](Bytes& b) { CEditor(b).Segment(PT_LOAD).p_filesz = b.size(); }, kRefused,
       "malformed ELF file: loaded segment out of bounds"},
      {"loaded segment offset wraps",
       [](Bytes& b) { CEditor(b).Segment(PT_LOAD).p_offset = ~0ull - 8; }, kRefused,
       "malformed ELF file: loaded segment out of bounds"},
      {"no dynamic segment", [](Bytes& b) { CEditor(b).Segment(PT_DYNAMIC).p_type = PT_NULL; },
       kRefused, "malformed ELF file: no dynamic section"},
      {"dynamic outside the segments",
       [](Bytes& b) { CEditor(b).Segment(PT_DYNAMIC).p_vaddr = 0x7fff0000; }, kRefused,
       "malformed ELF file: dynamic section out of bounds"},
      {"string table outside the segments",
       [](Bytes& b) { CEditor(b).Dynamic(DT_STRTAB).d_un.d_ptr = 0x7fff0000; }, kRefused,
       "malformed ELF file: dynamic entry out of bounds"},
      {"needed name past its table",
       [](Bytes& b) { CEditor(b).Dynamic(DT_NEEDED).d_un.d_val = 0x7fffffff; }, kRefused,
       "malformed ELF file: dynamic entry out of bounds"},
      {"name without its NUL",
       [](Bytes& b) {
         // Ends the string table three bytes into the first needed name. With that name at offset
         // 100 the size becomes 103, so the table holds bytes 100 to 102 of it and no NUL, even
         // though the file itself goes on.
         CEditor e(b);
         e.Dynamic(DT_STRSZ).d_un.d_val = e.Dynamic(DT_NEEDED).d_un.d_val + 3;
       },
       kRefused, "malformed ELF file: dynamic entry out of bounds"},
      {"version needs outside the segments",
       [](Bytes& b) { CEditor(b).Dynamic(DT_VERNEED).d_un.d_ptr = 0x7fff0000; }, kRefused,
       "malformed ELF file: version needs out of bounds"},
      {"relocations past their segment",
       [](Bytes& b) { CEditor(b).Dynamic(DT_RELASZ).d_un.d_val = 0x7ffff000; }, kRefused,
       "malformed ELF file: relocations out of bounds"},
      {"relocation entry size", [](Bytes& b) { CEditor(b).Dynamic(DT_RELAENT).d_un.d_val = 16; },
       kRefused, "malformed ELF file: relocation entry size"},
      {"symbols outside the segments",
       [](Bytes& b) { CEditor(b).Dynamic(DT_SYMTAB).d_un.d_ptr = 0x7fff0000; }, kRefused,
       "malformed ELF file: relocated symbol out of bounds"},
      {"symbol name past its table",
       [](Bytes& b) {
         CEditor e(b);
         // Which symbols the relocations use is not looked up here, so entries 1 to 199 all get a
         // bad name offset. Entry 0 is the reserved null symbol and stays as it is.
         for (size_t i = 1; i < 200; ++i) e.Symbol(i).st_name = 0x7fffffff;
       },
       kRefused, "malformed ELF file: relocated symbol out of bounds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    Bytes bytes = m_library;
    c.edit(bytes);
    std::unique_ptr<swhost::CElfFile> pElf;
    std::string strReason;
    // An exact-size copy, so that the sanitizers see a read past the end.
    std::unique_ptr<unsigned char[]> pImage(new unsigned char[bytes.size() + 1]);
    std::copy(bytes.begin(), bytes.end(), pImage.get());
    // The "empty" case hands over a null pointer with size 0, so Parse has to answer it from the
    // size, without reading a byte.
    EXPECT_EQ(swhost::CElfFile::Parse(bytes.empty() ? nullptr : pImage.get(), bytes.size(), pElf,
                                      strReason),
              c.eRead);
    // The whole text is compared, because most cases share kRefused and only the reason tells
    // which check answered. Rewording a message in the reader means changing this table.
    EXPECT_EQ(strReason, c.pszReason);
    EXPECT_FALSE(pElf);
  }
}

// Whatever prefix of the file arrives, the answer is a refusal with a
// reason, or, once every loaded segment is whole (only the section headers
// are cut), the library itself; never a read past it.
TEST_F(ElfFile, AnswersEveryTruncation) {
  // The file offset just past the furthest loaded segment: one at offset 0x2000 with 0x300 bytes
  // in the file gives 0x2300. A prefix of at least this length has lost nothing that the loader
  // maps.
  size_t nLoadedEnd = 0;
  {
    CEditor e(m_library);
    auto* pSegments = reinterpret_cast<Elf64_Phdr*>(m_library.data() + e.Header().e_phoff);
    for (int i = 0; i < e.Header().e_phnum; ++i)
      if (pSegments[i].p_type == PT_LOAD)
        nLoadedEnd = std::max<size_t>(nLoadedEnd, pSegments[i].p_offset + pSegments[i].p_filesz);
  }
  // Sizes up to 64 are all tried, which covers every cut inside the 64-byte ELF header. From there
  // the step grows with the size, 64 going to 66 and 128 to 131, which keeps the number of parses
  // small for a large library.
  for (size_t nSize = 0; nSize < m_library.size(); nSize += 1 + nSize / 64) {
    // A vector of just this many bytes, so that the sanitizers see a read past the cut, which in
    // m_library would land on valid memory.
    std::vector<unsigned char> prefix(m_library.begin(),
                                      m_library.begin() + static_cast<std::ptrdiff_t>(nSize));
    std::unique_ptr<swhost::CElfFile> pElf;
    std::string strReason;
    swhost::ElfRead eRead = swhost::CElfFile::Parse(prefix.data(), prefix.size(), pElf, strReason);
    if (nSize < nLoadedEnd) {
      ASSERT_EQ(eRead, swhost::ElfRead::kRefused) << nSize;
      ASSERT_FALSE(strReason.empty());
    } else {
      ASSERT_EQ(eRead, swhost::ElfRead::kOk) << nSize << ": " << strReason;
    }
  }
}

// A suite name of its own, because gtest does not allow TEST and TEST_F to share one. The cases
// use system paths and need no library image.
TEST(ElfFileRead, FileErrors) {
  struct Case {
    std::string strPath;
    swhost::ElfRead eRead;
    const char* pszReason;
  };
  // A path with nothing there is kAbsent, while one whose parent is not a directory is kUnopened;
  // both reasons are the system's error texts. The status file under /proc is a regular file to
  // stat, so it passes the file type check and gets the same reason as the empty image above.
  const Case cases[] = {
      {"/nonexistent/file", swhost::ElfRead::kAbsent, "No such file or directory"},
      {"/dev/null/file", swhost::ElfRead::kUnopened, "Not a directory"},
      {"/", swhost::ElfRead::kRefused, "not a regular file"},
      {"/dev/null", swhost::ElfRead::kRefused, "not a regular file"},
      {"/proc/self/status", swhost::ElfRead::kRefused, "not an ELF file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.strPath);
    std::unique_ptr<swhost::CElfFile> pElf;
    std::string strReason;
    EXPECT_EQ(swhost::CElfFile::Read(c.strPath, pElf, strReason), c.eRead);
    EXPECT_EQ(strReason, c.pszReason);
  }
}

}  // namespace
