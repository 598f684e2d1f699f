// The host utility library's file read and formatting, which the module's
// sampling calls once per thread per scan.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "host/QelUtil.h"
#include "hostsvc/Env.h"

namespace {

using Lines = std::vector<std::string>;

// "line 00000\n" ... : n lines of 11 bytes.
std::string NumberedLines(int n) {
  std::string strText;
  char szLine[24];
  for (int i = 0; i < n; ++i) {
    snprintf(szLine, sizeof(szLine), "line %05d\n", i);
    strText += szLine;
  }
  return strText;
}

class FileLines : public testing::Test {
 protected:
  std::string Write(const std::string& strContent) {
    const std::string strPath = testing::TempDir() + "hostutil_test_" +
                                testing::UnitTest::GetInstance()->current_test_info()->name();
    std::ofstream(strPath, std::ios::binary) << strContent;
    return strPath;
  }
};

TEST_F(FileLines, SplitsAtNewlinesWithinTheLimit) {
  struct Case {
    const char* pszName;
    std::string strContent;
    unsigned int nLimit;
    Lines lExpected;
  };
  const Case cases[] = {
      {"ordinary", "a b\nc\n", 100, {"a b", "c"}},
      {"no final newline", "a\nlast", 100, {"a", "last"}},
      {"empty lines kept", "\n\nx\n", 100, {"", "", "x"}},
      {"empty file", "", 100, {}},
      {"limit inside a line", "hello\nworld\n", 8, {"hello", "wo"}},
      {"limit at a newline", "hello\nworld\n", 6, {"hello"}},
      {"limit zero", "hello\n", 0, {}},
  };
  for (const Case& c : cases) {
    Lines lLines;
    EXPECT_TRUE(hostsvc::ReadFileLinesFromDisk(Write(c.strContent), lLines, c.nLimit)) << c.pszName;
    EXPECT_EQ(lLines, c.lExpected) << c.pszName;
  }
}

// The stack buffer holds 4096 bytes; larger files go on in a heap buffer.
TEST_F(FileLines, FilesAroundAndBeyondTheStackBuffer) {
  struct Case {
    int nFileLines;
    unsigned int nLimit;
    size_t nExpectedLines;
    const char* pszLast;
  };
  const Case cases[] = {
      {372, 104857600, 372, "line 00371"},  // 4092 bytes
      {373, 104857600, 373, "line 00372"},  // 4103 bytes
      {2000, 104857600, 2000, "line 01999"},
      {2000, 4096, 373, "line"},  // the limit cuts line 372 at the stack buffer's end
      {2000, 10000, 910, "l"},    // a limit beyond the stack buffer
  };
  for (const Case& c : cases) {
    Lines lLines;
    ASSERT_TRUE(hostsvc::ReadFileLinesFromDisk(Write(NumberedLines(c.nFileLines)), lLines, c.nLimit));
    ASSERT_EQ(lLines.size(), c.nExpectedLines) << c.nFileLines << " lines, limit " << c.nLimit;
    EXPECT_EQ(lLines.front(), "line 00000");
    EXPECT_EQ(lLines.back(), c.pszLast) << c.nFileLines << " lines, limit " << c.nLimit;
  }
}

TEST_F(FileLines, MissingOrUnreadableIsFalse) {
  Lines lLines;
  EXPECT_FALSE(hostsvc::ReadFileLinesFromDisk(testing::TempDir() + "no/such/file", lLines, 100));
  EXPECT_FALSE(hostsvc::ReadFileLinesFromDisk("/proc/self", lLines, 100));  // a directory
  EXPECT_TRUE(lLines.empty());
}

// The kernel hands out /proc/cpuinfo in reads shorter than asked for before
// its end: only a read of 0 bytes ends a file.
TEST_F(FileLines, KernelFileInShortReadsIsReadWhole) {
  std::ifstream in("/proc/cpuinfo");
  size_t nExpected = 0;
  for (std::string strLine; std::getline(in, strLine);) ++nExpected;
  ASSERT_GT(nExpected, 0u);
  Lines lLines;
  ASSERT_TRUE(qel::CFileUtil::ReadFileLineToList("/proc/cpuinfo", lLines, 104857600));
  EXPECT_EQ(lLines.size(), nExpected);
}

TEST(StrPrintf, MatchesSnprintf) {
  struct Case {
    const char* pszFormat;
    int nA, nB;
  };
  const Case cases[] = {
      {"/proc/%d/task/%d/stat", 4242, 4243},
      {"/proc/%d/task/%d/stat", 0, -1},
      {"%d%d", INT_MIN, INT_MAX},
      {"no conversion", 1, 2},
      {"", 1, 2},
      {"%5d|%-3d|", 7, 8},     // flags and widths
      {"%x %o", 255, 8},       // other conversions
      {"100%% %d", 1, 2},      // a literal percent sign
  };
  for (const Case& c : cases) {
    char szExpected[64];
    snprintf(szExpected, sizeof(szExpected), c.pszFormat, c.nA, c.nB);
    std::string strOut = "previous";
    EXPECT_TRUE(qel::CStringUtil::strprintf(strOut, c.pszFormat, c.nA, c.nB));
    EXPECT_EQ(strOut, szExpected) << c.pszFormat;
  }
}

TEST(StrPrintf, OtherArgumentsAndLongResults) {
  std::string strOut;
  qel::CStringUtil::strprintf(strOut, "%s:%ld:%d", "name", LONG_MIN, 5);
  EXPECT_EQ(strOut, "name:" + std::to_string(LONG_MIN) + ":5");
  const std::string strLong(300, 'x');
  qel::CStringUtil::strprintf(strOut, "%d/%s/%d", 1, strLong.c_str(), 2);
  EXPECT_EQ(strOut, "1/" + strLong + "/2");
  const std::string strLongFormat = strLong + "%d";  // only plain text and %d, beyond 256 bytes
  qel::CStringUtil::strprintf(strOut, strLongFormat.c_str(), -12);
  EXPECT_EQ(strOut, strLong + "-12");
}

}  // namespace
