// The loader's search as check-host follows it: where each library named by
// a file is found, and what ld.so.cache says.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "syswatch-host/elf/LibraryClosure.h"
#include "tests/checkhost/ElfEdit.h"

namespace {

namespace fs = std::filesystem;

const char kLibrary[] = "libpartial_qel.so";

swhost::SearchPaths NoSystemPaths() { return swhost::SearchPaths(); }

// Paths of the files the closure maps, by file name.
std::vector<std::string> Names(const swhost::CLibraryClosure& closure) {
  std::vector<std::string> lNames;
  for (const swhost::LoadedFile& file : closure.Files())
    lNames.push_back(fs::path(file.strPath).filename());
  return lNames;
}

class LibraryClosure : public testing::Test {
 protected:
  void SetUp() override {
    char szDir[] = "/tmp/closure_test.XXXXXX";
    ASSERT_TRUE(mkdtemp(szDir));
    m_dir = szDir;
    // The program alone, away from its library: RUNPATH $ORIGIN finds nothing.
    fs::copy_file(PARTIAL_HOST, m_dir / "partial_host");
  }
  void TearDown() override { fs::remove_all(m_dir); }
  fs::path m_dir;
};

TEST_F(LibraryClosure, RunpathOriginFindsTheLibraryBesideTheProgram) {
  swhost::CLibraryClosure closure(NoSystemPaths());
  std::string strReason;
  ASSERT_TRUE(closure.Add(PARTIAL_HOST, strReason)) << strReason;
  EXPECT_EQ(Names(closure), (std::vector<std::string>{"partial_host", kLibrary}));
  EXPECT_EQ(closure.Files()[1].nLoader, 0);
  // libc and the C++ runtime are not found without the system directories.
  for (const swhost::MissingLibrary& lib : closure.Missing()) EXPECT_NE(lib.strName, kLibrary);
}

TEST_F(LibraryClosure, MissingLibraryIsRecordedOnce) {
  swhost::CLibraryClosure closure(NoSystemPaths());
  std::string strReason;
  ASSERT_TRUE(closure.Add(m_dir / "partial_host", strReason)) << strReason;
  ASSERT_TRUE(closure.Add(m_dir / "partial_host", strReason)) << strReason;
  int nMissing = 0;
  for (const swhost::MissingLibrary& lib : closure.Missing())
    if (lib.strName == kLibrary) {
      ++nMissing;
      EXPECT_EQ(lib.strNeededBy, (m_dir / "partial_host").string());
    }
  EXPECT_EQ(nMissing, 1);
  EXPECT_EQ(closure.Files().size(), 1u);
}

TEST_F(LibraryClosure, SearchOrder) {
  struct Case {
    const char* pszName;
    swhost::SearchPaths paths;
  };
  std::string strLibDir = fs::path(PARTIAL_QEL).parent_path();
  swhost::SearchPaths libraryPath, defaultDirs, unknownToken;
  libraryPath.lLibraryPath = {"/nonexistent", strLibDir};
  defaultDirs.lDefaultDirs = {strLibDir};
  unknownToken.lLibraryPath = {"$PLATFORM/x", strLibDir};
  const Case cases[] = {
      {"LD_LIBRARY_PATH", libraryPath},
      {"default directories", defaultDirs},
      {"a directory with an unknown token is skipped", unknownToken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    swhost::CLibraryClosure closure(c.paths);
    std::string strReason;
    ASSERT_TRUE(closure.Add(m_dir / "partial_host", strReason)) << strReason;
    ASSERT_EQ(Names(closure).size(), 2u);
    EXPECT_EQ(closure.Files()[1].strPath, strLibDir + "/" + kLibrary);
  }
}

// A copy of the library beside the program and the original on
// LD_LIBRARY_PATH: DT_RPATH ($ORIGIN) comes before LD_LIBRARY_PATH, DT_RUNPATH
// after it.
TEST_F(LibraryClosure, RpathBeforeLibraryPathRunpathAfter) {
  const std::string strLibDir = fs::path(PARTIAL_QEL).parent_path();
  fs::copy_file(PARTIAL_QEL, m_dir / kLibrary);
  elftest::Bytes program = elftest::ReadBytes(PARTIAL_HOST);
  elftest::CEditor(program).Dynamic(DT_RUNPATH).d_tag = DT_RPATH;
  elftest::WriteBytes(m_dir / "rpath_host", program);
  struct Case {
    const char* pszProgram;
    std::string strFound;
  };
  const Case cases[] = {
      {"partial_host", strLibDir + "/" + kLibrary},
      {"rpath_host", (m_dir / kLibrary).string()},
  };
  swhost::SearchPaths paths;
  paths.lLibraryPath = {strLibDir};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszProgram);
    swhost::CLibraryClosure closure(paths);
    std::string strReason;
    ASSERT_TRUE(closure.Add(m_dir / c.pszProgram, strReason)) << strReason;
    ASSERT_EQ(closure.Files().size(), 2u);
    EXPECT_EQ(closure.Files()[1].strPath, c.strFound);
  }
}

TEST_F(LibraryClosure, AFileGivenTwiceIsMappedOnce) {
  swhost::CLibraryClosure closure(NoSystemPaths());
  std::string strReason;
  ASSERT_TRUE(closure.Add(PARTIAL_HOST, strReason));
  ASSERT_TRUE(closure.Add(PARTIAL_QEL, strReason));
  EXPECT_EQ(Names(closure), (std::vector<std::string>{"partial_host", kLibrary}));
}

TEST_F(LibraryClosure, ThisProgramsLibrariesResolveOnTheSystem) {
  swhost::CLibraryClosure closure(swhost::SearchPaths::FromEnvironment());
  std::string strReason;
  ASSERT_TRUE(closure.Add(PARTIAL_HOST, strReason));
  EXPECT_TRUE(closure.Missing().empty());
  std::vector<std::string> lNames = Names(closure);
  EXPECT_NE(std::find(lNames.begin(), lNames.end(), "libc.so.6"), lNames.end());
}

// A cache image: the 48-byte header, 24-byte entries, then the strings.
std::string CacheImage(
    const std::vector<std::pair<uint32_t, std::pair<uint32_t, uint32_t>>>& lEntries,
    const std::string& strStrings, uint32_t nCount) {
  std::string strImage = "glibc-ld.so.cache1.1";
  auto put32 = [&strImage](uint32_t n) { strImage.append(reinterpret_cast<const char*>(&n), 4); };
  put32(nCount);
  put32(strStrings.size());
  strImage.append(20, '\0');
  for (const auto& entry : lEntries) {
    put32(entry.first);
    put32(entry.second.first);
    put32(entry.second.second);
    strImage.append(12, '\0');
  }
  return strImage + strStrings;
}

TEST(LdCache, Entries) {
  // Strings at offset 48 + 24 * 3 = 120.
  const std::string strStrings = std::string("liba.so\0/x/liba.so\0libb.so\0/y/libb.so\0", 38);
  const uint32_t nA = 120, nPathA = 128, nB = 139, nPathB = 147;
  struct Case {
    const char* pszName;
    std::string strImage;
    std::map<std::string, std::string> expected;
  };
  const Case cases[] = {
      {"x86-64 entries; an i386 one is passed over",
       CacheImage({{0x0303, {nA, nPathA}}, {0x0003, {nB, nPathB}}, {0x0303, {nB, nPathB}}},
                  strStrings, 3),
       {{"liba.so", "/x/liba.so"}, {"libb.so", "/y/libb.so"}}},
      {"the first entry of a name wins",
       CacheImage({{0x0303, {nA, nPathA}}, {0x0303, {nA, nPathB}}, {0x0303, {nB, nPathB}}},
                  strStrings, 3),
       {{"liba.so", "/x/liba.so"}, {"libb.so", "/y/libb.so"}}},
      {"an offset past the end drops its entry",
       CacheImage({{0x0303, {nA, 5000}}, {0x0303, {nB, nPathB}}, {0x0303, {99999, nPathB}}},
                  strStrings, 3),
       {{"libb.so", "/y/libb.so"}}},
      {"a string without its NUL drops its entry",
       CacheImage({{0x0303, {nA, nPathA}}, {0x0303, {nB, nPathB}}, {0, {0, 0}}},
                  strStrings.substr(0, 37), 3),
       {{"liba.so", "/x/liba.so"}}},
      {"a count beyond the image gives nothing",
       CacheImage({{0x0303, {nA, nPathA}}}, strStrings, 1000),
       {}},
      {"another format gives nothing", "ld.so-1.7.0" + std::string(100, '\0'), {}},
      {"a cut header gives nothing", std::string("glibc-ld.so.cache1.1\3\0\0", 24), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    EXPECT_EQ(swhost::ParseLdCache(c.strImage), c.expected);
  }
}

}  // namespace
