// The stat line scan on the edge cases that matter, each checked against its
// expected counters and against sscanf with the sampling's format after the
// last ')' (fuzz/statline_fuzz.cpp checks the same on any input).
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>

#include "sysinfo/StatLine.h"
#include "tests/testhost/StatLineReference.h"

namespace {

using namespace std::string_literals;

// Values too large for the type saturate here. A minus sign wraps instead, so -2 reads as kMax - 1
// and -18446744073709551615 as 1.
constexpr unsigned long kMax = ULONG_MAX;

struct ScanCase {
  const char* pszName;
  // Holds bytes past an embedded NUL when built from an s literal, so a scan that ran on past the
  // NUL would meet a ')' there and decide differently.
  std::string strLine;
  bool bRead;
  stStatCounters expected;  // when read
};

// Fields 4 to 9 that every line below shares unless it says otherwise.
const std::string kMiddle = " 1 1 1 0 -1 4194368 ";

// After the last ')' come the state, six skipped fields and the six counters; what follows them is
// ignored. "ordinary" thus skips 1 1 1 0 -1 4194368, takes 12 0 3 0 100 50 and leaves 0 0 20. A
// number ends at the first character that cannot continue it: "5x 6" gives 5, then fails at x,
// while "6abc" still completes the sixth counter. The lines are joined with kMiddle during
// initialization, so kMiddle must stay defined above this table.
const ScanCase kCases[] = {
    {"ordinary", "7 (worker) S" + kMiddle + "12 0 3 0 100 50 0 0 20", true, {12, 0, 3, 0, 100, 50}},
    {"name with spaces", "7 (a b c) R" + kMiddle + "1 2 3 4 5 6", true, {1, 2, 3, 4, 5, 6}},
    {"name ending in ')'", "7 (w (1)) S" + kMiddle + "1 2 3 4 5 6", true, {1, 2, 3, 4, 5, 6}},
    {"name with ')' inside", "7 (hash)A) S" + kMiddle + "1 2 3 4 5 6", true, {1, 2, 3, 4, 5, 6}},
    {"name that is ')'", "7 ()) S" + kMiddle + "1 2 3 4 5 6", true, {1, 2, 3, 4, 5, 6}},
    {"name that looks like the fields after it",
     "7 (x) S 1 1 1 0 -1 4 12 0 3 0 9 9) S" + kMiddle + "1 2 3 4 5 6",
     true,
     {1, 2, 3, 4, 5, 6}},
    {"empty name", "7 () S" + kMiddle + "1 2 3 4 5 6", true, {1, 2, 3, 4, 5, 6}},
    {"nothing before the ')'", ") S" + kMiddle + "1 2 3 4 5 6", false, {}},
    {"no ')'", "7 (worker S" + kMiddle + "1 2 3 4 5 6", false, {}},
    {"a ')' after the counters is the last one", "7 (w) S" + kMiddle + "1 2 3 4 5 6 )", false, {}},
    {"nothing after the ')'", "7 (w)", false, {}},
    {"only white space after the ')'", "7 (w) \t ", false, {}},
    {"state glued to the ')'", "7 (w)S" + kMiddle + "1 2 3 4 5 6", true, {1, 2, 3, 4, 5, 6}},
    {"a digit as the state", "7 (w) 9" + kMiddle + "1 2 3 4 5 6", true, {1, 2, 3, 4, 5, 6}},
    {"all of C's white space", "7 (w)\t\vS\n1\r1\f1 0 -1 4 1 2 3 4 5 6", true, {1, 2, 3, 4, 5, 6}},
    {"no white space between numbers", "7 (w) S1 1 1 0 -1 4 1 2 3 4 5 6", true, {1, 2, 3, 4, 5, 6}},
    {"signs", "7 (w) S -1 +1 -1 +0 -1 -4 +1 -2 -0 +4 -5 6", true, {1, kMax - 1, 0, 4, kMax - 4, 6}},
    {"sign without digits", "7 (w) S" + kMiddle + "1 2 3 4 - 6", false, {}},
    {"two signs", "7 (w) S" + kMiddle + "1 2 3 4 +-5 6", false, {}},
    {"sign without digits in a skipped field", "7 (w) S 1 - 1 0 -1 4 1 2 3 4 5 6", false, {}},
    {"largest value",
     "7 (w) S" + kMiddle + "1 2 3 4 18446744073709551615 0",
     true,
     {1, 2, 3, 4, kMax, 0}},
    {"beyond 64 bits",
     "7 (w) S" + kMiddle + "1 2 3 4 18446744073709551616 99999999999999999999999",
     true,
     {1, 2, 3, 4, kMax, kMax}},
    {"negative beyond 64 bits",
     "7 (w) S" + kMiddle + "1 2 3 4 -18446744073709551616 -18446744073709551615",
     true,
     {1, 2, 3, 4, kMax, 1}},
    {"leading zeros",
     "7 (w) S" + kMiddle + "1 2 3 4 000000000000000000000000000007 08",
     true,
     {1, 2, 3, 4, 7, 8}},
    {"a skipped field beyond 64 bits",
     "7 (w) S 1 1 1 0 99999999999999999999999 4 1 2 3 4 5 6",
     true,
     {1, 2, 3, 4, 5, 6}},
    {"letters where a counter belongs", "7 (w) S" + kMiddle + "1 2 3 4 abc 6", false, {}},
    {"letters right after the last counter",
     "7 (w) S" + kMiddle + "1 2 3 4 5 6abc",
     true,
     {1, 2, 3, 4, 5, 6}},
    {"a counter glued to letters", "7 (w) S" + kMiddle + "1 2 3 4 5x 6", false, {}},
    {"five counters", "7 (w) S" + kMiddle + "1 2 3 4 5", false, {}},
    {"cut after utime", "7 (w) S" + kMiddle + "1 2 3 4 5 ", false, {}},
    {"hexadecimal is not read", "7 (w) S" + kMiddle + "1 2 3 4 0x10 6", false, {}},
    {"NUL ends the line", "7 (w\0orker) S 1 1 1 0 -1 4 1 2 3 4 5 6"s, false, {}},
    {"NUL after the counters", "7 (w) S 1 1 1 0 -1 4 1 2 3 4 5 6\0)"s, true, {1, 2, 3, 4, 5, 6}},
    {"bytes beyond ASCII are no white space",
     "7 (\xff\xfe) S 1 1 1 0 -1 4 1 2 3 4 5\xa0 6",
     false,
     {}},
    {"empty line", "", false, {}},
};

// The scan and the sscanf reference are both held to the table, so a wrong expectation shows up as
// a failure of the reference too.
TEST(StatLine, EdgeCasesAsTheFormatReadsThem) {
  for (const ScanCase& c : kCases) {
    SCOPED_TRACE(c.pszName);
    stStatCounters scanned = {}, reference = {};
    const bool bRead = ScanStatCounters(c.strLine.c_str(), scanned);
    EXPECT_EQ(bRead, c.bRead);
    EXPECT_EQ(testhost::ScanAfterLastParen(c.strLine.c_str(), reference), c.bRead);
    // A refused line has no counters to compare: with five of them, sscanf has already stored 1 to
    // 5 before it reports failure.
    if (!c.bRead || !bRead) continue;
    EXPECT_TRUE(testhost::SameCounters(scanned, c.expected));
    EXPECT_TRUE(testhost::SameCounters(reference, c.expected));
  }
}

// Before names could hold ')', the format ran to the first ')': on every
// line with a single one it still decides alike.
TEST(StatLine, ASingleParenReadsAsTheFormatDidBefore) {
  for (const ScanCase& c : kCases) {
    // Cut at the first NUL, as the scans see the line. In "NUL after the counters" this drops the
    // second ')', so the case takes part.
    const std::string strCut = c.strLine.c_str();
    // With more, the two formats may differ: in "7 (w (1)) S" the first ')' leaves the second to
    // be taken as the state, and the next number fails at S.
    if (std::count(strCut.begin(), strCut.end(), ')') != 1) continue;
    SCOPED_TRACE(c.pszName);
    stStatCounters before = {};
    // The ')' at the very start is refused here as well, because %*[^)] must match at least one
    // character.
    EXPECT_EQ(testhost::ScanToFirstParen(strCut.c_str(), before), c.bRead);
    if (c.bRead) {
      EXPECT_TRUE(testhost::SameCounters(before, c.expected));
    }
  }
}

}  // namespace
