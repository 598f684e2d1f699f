// The host utility library's formatting: strprintf as snprintf formats.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <string>

#include "host/QelUtil.h"

namespace {

// Formats the same arguments through strprintf and through a reference, then compares the strings:
// snprintf for a table of int pairs, hand-built text for other argument types and for results of
// about 300 characters.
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
      {"%5d|%-3d|", 7, 8},  // flags and widths
      {"%x %o", 255, 8},    // other conversions
      {"100%% %d", 1, 2},   // a literal percent sign
  };
  for (const Case& c : cases) {
    // The longest expected text, "/proc/4242/task/4243/stat", has 25 characters, so 64 bytes cut
    // nothing off.
    char szExpected[64];
    snprintf(szExpected, sizeof(szExpected), c.pszFormat, c.nA, c.nB);
    // Old content shows that the result replaces the string: the empty format must leave it empty.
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
  // The result has 304 characters: "1/", the 300 of strLong, and "/2".
  qel::CStringUtil::strprintf(strOut, "%d/%s/%d", 1, strLong.c_str(), 2);
  EXPECT_EQ(strOut, "1/" + strLong + "/2");
  const std::string strLongFormat = strLong + "%d";  // only plain text and %d, beyond 256 bytes
  qel::CStringUtil::strprintf(strOut, strLongFormat.c_str(), -12);
  EXPECT_EQ(strOut, strLong + "-12");
}

}  // namespace
