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
#include "tests/testhost/TempFolder.h"

namespace {

namespace fs = std::filesystem;

// Serves both as the name the program asks for and as the file name on disk, so copies placed in
// test folders must carry it.
const char kLibrary[] = "libpartial_qel.so";

// With no library path, default directories or cache, only what the files themselves say can find
// a library, and the result does not depend on the machine.
swhost::SearchPaths NoSystemPaths() { return swhost::SearchPaths(); }

const char kInterpreter[] = "ld-linux-x86-64.so.2";  // the program's, mapped before all it needs

// Paths of the files the closure maps, by file name.
std::vector<std::string> Names(const swhost::CLibraryClosure& closure) {
  // Keeps the closure's own order, because tests compare the whole list and so check the order of
  // mapping too.
  std::vector<std::string> lNames;
  for (const swhost::LoadedFile& file : closure.Files())
    lNames.push_back(fs::path(file.strPath).filename());
  return lNames;
}

// The mapped file of this file name; null when there is none.
const swhost::LoadedFile* FileNamed(const swhost::CLibraryClosure& closure,
                                    const std::string& strName) {
  // The result points at an element of the closure's list, so use it while that closure lives and
  // before another Add.
  for (const swhost::LoadedFile& file : closure.Files())
    if (fs::path(file.strPath).filename() == strName) return &file;
  return nullptr;
}

// Gives each test a temporary folder holding only a copy of the program, so that a library turns
// up there only when the test puts it there.
class LibraryClosure : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m_dir.empty());
    // The program alone, away from its library: RUNPATH $ORIGIN finds nothing.
    fs::copy_file(PARTIAL_HOST, m_dir / "partial_host");
  }
  // Declared before m_dir, which is initialized from it; members are initialized in order of
  // declaration.
  testhost::CTempFolder m_folder{"closure_test"};
  const fs::path m_dir = m_folder.Path();
};

TEST_F(LibraryClosure, RunpathOriginFindsTheLibraryBesideTheProgram) {
  swhost::CLibraryClosure closure(NoSystemPaths());
  std::string strReason;
  // Uses the program where it was built, next to its library, and not the fixture's lone copy.
  ASSERT_TRUE(closure.Add(PARTIAL_HOST, true, strReason)) << strReason;
  EXPECT_EQ(Names(closure), (std::vector<std::string>{"partial_host", kInterpreter, kLibrary}));
  EXPECT_EQ(FileNamed(closure, kLibrary)->nLoader, 0);
  // libc and the C++ runtime are not found without the system directories.
  for (const swhost::LoadProblem& lib : closure.Problems()) EXPECT_NE(lib.strName, kLibrary);
}

// Add succeeds although a library is missing: an unresolved name is reported through Problems, not
// through the return value. The second Add of the same program must not repeat the record.
TEST_F(LibraryClosure, MissingLibraryIsRecordedOnce) {
  swhost::CLibraryClosure closure(NoSystemPaths());
  std::string strReason;
  ASSERT_TRUE(closure.Add(m_dir / "partial_host", true, strReason)) << strReason;
  ASSERT_TRUE(closure.Add(m_dir / "partial_host", true, strReason)) << strReason;
  int nMissing = 0;
  for (const swhost::LoadProblem& lib : closure.Problems())
    if (lib.strName == kLibrary) {
      ++nMissing;
      EXPECT_EQ(lib.strNeededBy, (m_dir / "partial_host").string());
    }
  EXPECT_EQ(nMissing, 1);
  // The interpreter is still mapped, because the program names it by an absolute path and no
  // search is needed.
  EXPECT_EQ(Names(closure), (std::vector<std::string>{"partial_host", kInterpreter}));
}

// Every row offers the library from one source only, while the copied program's own RUNPATH finds
// nothing, so the path found proves that this source was searched.
TEST_F(LibraryClosure, SearchOrder) {
  struct Case {
    const char* pszName;
    swhost::SearchPaths paths;
  };
  std::string strLibDir = fs::path(PARTIAL_QEL).parent_path();
  swhost::SearchPaths libraryPath, defaultDirs, unknownToken;
  // The missing directory stands first, so the library is found only if the search goes on past
  // it.
  libraryPath.vecLibraryPath = {"/nonexistent", strLibDir};
  defaultDirs.vecDefaultDirs = {strLibDir};
  // The unknown token is kept as text, which makes a relative directory that does not exist; the
  // next entry must still be tried.
  unknownToken.vecLibraryPath = {"$UNKNOWN/x", strLibDir};
  const Case cases[] = {
      {"LD_LIBRARY_PATH", libraryPath},
      {"default directories", defaultDirs},
      {"a directory that is not there is passed over", unknownToken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    swhost::CLibraryClosure closure(c.paths);
    std::string strReason;
    ASSERT_TRUE(closure.Add(m_dir / "partial_host", true, strReason)) << strReason;
    ASSERT_TRUE(FileNamed(closure, kLibrary));
    EXPECT_EQ(FileNamed(closure, kLibrary)->strPath, strLibDir + "/" + kLibrary);
  }
}

// Where the loader looks in one directory of the path, and which files stop
// it: the token expanded (an unknown one taken literally), a glibc-hwcaps
// subdirectory before the directory, a file of another class passed over, a
// file it cannot load ending the search.
TEST_F(LibraryClosure, WhereTheLoaderLooks) {
  const std::string strLibDir = fs::path(PARTIAL_QEL).parent_path();
  // The program lies in this folder, so $ORIGIN in the rows below expands to it.
  const std::string strDir = m_dir.string();
  // Writes the given bytes under the library's name in a subfolder, creating the folders on the
  // way.
  auto put = [this](const std::string& strSub, const elftest::Bytes& bytes) {
    fs::create_directories(m_dir / strSub);
    elftest::WriteBytes(m_dir / strSub / kLibrary, bytes);
  };
  elftest::Bytes library = elftest::ReadBytes(PARTIAL_QEL);
  elftest::Bytes other = library;
  // Only the class byte differs from the good library, so being passed over can come from nothing
  // else.
  other[EI_CLASS] = ELFCLASS32;
  // The literal folder $ORIGINAL checks that a longer name is not taken for $ORIGIN; AL is a
  // decoy, being what remains if $ORIGIN were cut off its front. Folder d holds the library both
  // directly and in a glibc-hwcaps subfolder, so the path found shows which was tried first.
  for (const char* pszSub : {"L", "P", "$ORIGINAL", "d", "d/glibc-hwcaps/x86-64-v2", "AL"})
    put(pszSub, library);
  // Text in the style of a linker script, which a linker accepts under a library's name but the
  // loader does not.
  put("text", elftest::Bytes{'I', 'N', 'P', 'U', 'T', '(', ')', '\n'});
  put("empty", elftest::Bytes());
  put("other", other);
  struct Case {
    std::string strDir;
    std::string strFound;   // empty: none
    std::string strReason;  // of a file that stops the loader
  };
  // A row that ends in strLibDir was passed over in its first directory; a row with no file was
  // stopped there. $LIBX is not $LIB, so it names a folder that does not exist. The trailing
  // slashes of d// are absent from the path reported.
  const Case cases[] = {
      {"$ORIGIN/$LIB", strDir + "/L/" + kLibrary, ""},
      {"$ORIGIN/${LIB}", strDir + "/L/" + kLibrary, ""},
      {"${ORIGIN}/$PLATFORM", strDir + "/P/" + kLibrary, ""},
      {strDir + "/$ORIGINAL", strDir + "/$ORIGINAL/" + kLibrary, ""},
      {"$ORIGIN/$LIBX", strLibDir + "/" + kLibrary, ""},
      {strDir + "/d//", strDir + "/d/glibc-hwcaps/x86-64-v2/" + kLibrary, ""},
      {strDir + "/other", strLibDir + "/" + kLibrary, ""},
      {strDir + "/text", "", "not an ELF file"},
      {strDir + "/empty", "", "not an ELF file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.strDir);
    swhost::SearchPaths paths;
    // The second directory holds a good library for every row, which tells passing over a file
    // apart from stopping at it.
    paths.vecLibraryPath = {c.strDir, strLibDir};
    // No folder has a v3 subdirectory, so finding the v2 copy also shows that a missing
    // subdirectory is passed over.
    paths.vecSubdirs = {"glibc-hwcaps/x86-64-v3", "glibc-hwcaps/x86-64-v2"};
    // Short made-up values for $LIB and $PLATFORM, matching the folders L and P created above.
    paths.strLib = "L";
    paths.strPlatform = "P";
    swhost::CLibraryClosure closure(paths);
    std::string strReason;
    ASSERT_TRUE(closure.Add(m_dir / "partial_host", true, strReason)) << strReason;
    const swhost::LoadedFile* pFile = FileNamed(closure, kLibrary);
    EXPECT_EQ(pFile ? pFile->strPath : "", c.strFound);
    const swhost::LoadProblem* pProblem = nullptr;
    // Other libraries, such as libc, are unresolved here too, so only the record for kLibrary is
    // looked at.
    for (const swhost::LoadProblem& problem : closure.Problems())
      if (problem.strName == kLibrary) pProblem = &problem;
    EXPECT_EQ(pProblem ? pProblem->strReason : "", c.strReason);
    if (pProblem) {
      EXPECT_EQ(pProblem->strPath, c.strDir + "/" + kLibrary);
    }
  }
}

// In the older scheme, switched on by the first argument, tls, the platform and each capability
// are either in the path or not. With platform and capability both x86_64 that makes eight
// combinations; dropping the empty one and two duplicates leaves the five expected after the
// glibc-hwcaps entry.
TEST(HwcapSubdirs, AsGlibcCountsThem) {
  EXPECT_EQ(swhost::HwcapSubdirs(false, "x86_64", {"x86-64-v3", "x86-64-v2"}, {"x86_64"}),
            (std::vector<std::string>{"glibc-hwcaps/x86-64-v3", "glibc-hwcaps/x86-64-v2"}));
  // What ld.so 2.36 searches on an x86_64 platform, duplicates once.
  EXPECT_EQ(swhost::HwcapSubdirs(true, "x86_64", {"x86-64-v2"}, {"x86_64"}),
            (std::vector<std::string>{"glibc-hwcaps/x86-64-v2", "tls/x86_64/x86_64", "tls/x86_64",
                                      "tls", "x86_64/x86_64", "x86_64"}));
  // Checks the first and longest path only: tls, then the platform, then the capabilities in the
  // order given.
  EXPECT_EQ(swhost::HwcapSubdirs(true, "haswell", {}, {"avx512_1", "x86_64"})[0],
            "tls/haswell/avx512_1/x86_64");
}

// A copy of the library beside the program and the original on
// LD_LIBRARY_PATH: DT_RPATH ($ORIGIN) comes before LD_LIBRARY_PATH, DT_RUNPATH
// after it.
TEST_F(LibraryClosure, RpathBeforeLibraryPathRunpathAfter) {
  const std::string strLibDir = fs::path(PARTIAL_QEL).parent_path();
  // Both places now hold the same library, so only the path found tells which was searched first.
  fs::copy_file(PARTIAL_QEL, m_dir / kLibrary);
  elftest::Bytes program = elftest::ReadBytes(PARTIAL_HOST);
  // Changes the tag alone. The entry keeps its string, $ORIGIN, so the two programs differ only in
  // when that directory is searched.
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
  paths.vecLibraryPath = {strLibDir};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszProgram);
    swhost::CLibraryClosure closure(paths);
    std::string strReason;
    ASSERT_TRUE(closure.Add(m_dir / c.pszProgram, true, strReason)) << strReason;
    ASSERT_TRUE(FileNamed(closure, kLibrary));
    EXPECT_EQ(FileNamed(closure, kLibrary)->strPath, c.strFound);
  }
}

TEST_F(LibraryClosure, AFileGivenTwiceIsMappedOnce) {
  swhost::CLibraryClosure closure(NoSystemPaths());
  std::string strReason;
  ASSERT_TRUE(closure.Add(PARTIAL_HOST, true, strReason));
  // The library was already mapped through the program's RUNPATH; naming it directly succeeds and
  // adds no second entry.
  ASSERT_TRUE(closure.Add(PARTIAL_QEL, true, strReason));
  EXPECT_EQ(Names(closure), (std::vector<std::string>{"partial_host", kInterpreter, kLibrary}));
}

// The one closure test here that uses the machine's real search paths, so it needs a system on
// which the program could start.
TEST_F(LibraryClosure, ThisProgramsLibrariesResolveOnTheSystem) {
  swhost::CLibraryClosure closure(swhost::SearchPaths::FromEnvironment());
  std::string strReason;
  ASSERT_TRUE(closure.Add(PARTIAL_HOST, true, strReason));
  EXPECT_TRUE(closure.Problems().empty());
  std::vector<std::string> lNames = Names(closure);
  EXPECT_NE(std::find(lNames.begin(), lNames.end(), "libc.so.6"), lNames.end());
}

// A cache image: the 48-byte header, 24-byte entries, then the strings.
std::string CacheImage(
    const std::vector<std::pair<uint32_t, std::pair<uint32_t, uint32_t>>>& lEntries,
    const std::string& strStrings, uint32_t nCount) {
  // The magic and version take 20 bytes, the two numbers 8 and the zeros 20, which makes the
  // 48-byte header.
  std::string strImage = "glibc-ld.so.cache1.1";
  auto put32 = [&strImage](uint32_t n) { strImage.append(reinterpret_cast<const char*>(&n), 4); };
  // The count is given apart from the entries, so that a case can state one that does not match
  // them.
  put32(nCount);
  put32(strStrings.size());
  strImage.append(20, '\0');
  for (const auto& entry : lEntries) {
    // Flags, name offset and path offset take 12 bytes, and the zeros below fill the entry up to
    // 24.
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
  // Offsets count from the start of the image: liba.so takes 8 bytes with its NUL, so its path is
  // at 128; that path takes 11, so libb.so is at 139 and its path at 147.
  const uint32_t nA = 120, nPathA = 128, nB = 139, nPathB = 147;
  struct Case {
    const char* pszName;
    std::string strImage;
    std::map<std::string, std::string> expected;
  };
  // The images with shared offsets keep three entries, since another number would move the strings
  // from 120; hence the all-zero filler in the row without the last NUL. There the final path runs
  // to the image's end unterminated. A count of 1000 would need 24048 bytes, while that image has
  // 110.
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
      {"a cut header gives nothing", std::string("glibc-ld.so.cache1.1\3\0\0\0", 24), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    EXPECT_EQ(swhost::ParseLdCache(c.strImage, {"x86-64-v3", "x86-64-v2"}), c.expected);
  }
}

// Entries for glibc-hwcaps subdirectories: the extension names them by
// index; the best level the processor supports wins over the plain entry.
TEST(LdCache, HwcapsEntries) {
  auto put32 = [](std::string& str, uint32_t n) { str.append(reinterpret_cast<char*>(&n), 4); };
  // Builds a whole image from pairs of path and capability word. With four entries the extension
  // starts at 144 and the strings at 180, and the first path follows the 38 bytes of fixed
  // strings, at 218.
  auto image = [&put32](const std::vector<std::pair<std::string, uint64_t>>& lEntries) {
    // Header, entries, the extension (at 48 + 24 * n: magic, one section
    // naming three subdirectories), then the strings.
    const size_t nExtension = 48 + 24 * lEntries.size(), nStrings = nExtension + 8 + 16 + 12;
    // NOLINTNEXTLINE(bugprone-string-literal-with-embedded-nul): the cache's strings end so.
    const std::string strStrings = std::string("libq.so\0x86-64-v4\0x86-64-v3\0x86-64-v2\0", 38);
    std::string strImage = "glibc-ld.so.cache1.1";
    put32(strImage, lEntries.size());
    put32(strImage, 0);
    put32(strImage, 0);
    // Tells the reader where the extension begins; the 12 zeros after it complete the 48-byte
    // header.
    put32(strImage, nExtension);
    strImage.append(12, '\0');
    std::string strPaths;
    for (const auto& entry : lEntries) {
      put32(strImage, 0x0303);
      // The same name offset for every entry: they compete for libq.so, and only path and
      // capability word differ.
      put32(strImage, nStrings);
      put32(strImage, nStrings + strStrings.size() + strPaths.size());
      put32(strImage, 0);
      strImage.append(reinterpret_cast<const char*>(&entry.second), 8);
      // The explicit NUL ends the path, and the grown length of strPaths gives the next entry its
      // offset.
      strPaths += entry.first + '\0';
    }
    put32(strImage, 0xeaa42174);
    put32(strImage, 1);
    // The section's data begins 24 bytes into the extension, after 8 bytes of magic and count and
    // this 16-byte record, and is 12 bytes long, three offsets of 4.
    for (uint32_t n : {1u, 0u, static_cast<uint32_t>(nExtension + 24), 12u}) put32(strImage, n);
    // Where the level names start within the strings: after the 8 bytes of libq.so, then 10 bytes
    // apart. Index 0 is therefore v4, 1 is v3 and 2 is v2.
    for (uint32_t n : {8u, 18u, 28u}) put32(strImage, nStrings + n);
    return strImage + strStrings + strPaths;
  };
  // This bit marks a word whose low part is an index into the level names, as opposed to the
  // legacy bit 63 used in the last case.
  const uint64_t kHwcaps = uint64_t{1} << 62;
  struct Case {
    const char* pszName;
    std::vector<std::pair<std::string, uint64_t>> lEntries;
    std::string strPath;
  };
  // In the first row v4 stands first but is not among the supported levels, and v2 stands before
  // v3, so the winner is chosen by level and not by position. Index 7 lies beyond the three names.
  const Case cases[] = {
      {"the best supported level",
       {{"/v4/libq.so", kHwcaps | 0},
        {"/v2/libq.so", kHwcaps | 2},
        {"/v3/libq.so", kHwcaps | 1},
        {"/plain/libq.so", 0}},
       "/v3/libq.so"},
      {"no supported level: the plain entry",
       {{"/v4/libq.so", kHwcaps | 0}, {"/plain/libq.so", 0}},
       "/plain/libq.so"},
      {"an index past the names is passed over",
       {{"/v9/libq.so", kHwcaps | 7}, {"/plain/libq.so", 0}},
       "/plain/libq.so"},
      {"legacy capabilities are passed over",
       {{"/tls/libq.so", uint64_t{1} << 63}, {"/plain/libq.so", 0}},
       "/plain/libq.so"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    // One name must give exactly one path, so an entry that was passed over may not leave anything
    // else in the map.
    std::map<std::string, std::string> expected = {{"libq.so", c.strPath}};
    EXPECT_EQ(swhost::ParseLdCache(image(c.lEntries), {"x86-64-v3", "x86-64-v2"}), expected);
  }
}

}  // namespace
