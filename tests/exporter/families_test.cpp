// The exporter's series for scripted snapshots, as exposition text.
#include <gtest/gtest.h>

#include <sstream>

#include "exporter/Families.h"
#include "prometheus/text_serializer.h"

namespace swexport {
namespace {

// Turns a snapshot into exposition text through MakeFamilies and the Prometheus serializer, and
// compares it with text put together by hand. Scripted supplies the one snapshot that the tests
// vary; Head, Table, the thread blocks, the busiest block and Tail are the expected pieces, joined
// in the order the families are served. Whole-text comparisons therefore fail on a changed help
// text, order or number format, while the narrower tests look for single lines. LabelValue and
// NoticeOf are checked directly.
std::string Text(const Snapshot& snapshot, PerThread ePerThread, std::int64_t nTimestampMs = 0) {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, MakeFamilies(snapshot, ePerThread, nTimestampMs));
  return out.str();
}

// Three threads; the busiest has a name that needs every escape, and a
// byte that is not UTF-8.
Snapshot Scripted() {
  Snapshot snapshot;
  snapshot.nSleepRatio = 8;
  snapshot.nRatioChanges = 2;
  // The other two kinds stay at zero and must still be served, as Head expects.
  snapshot.nNotices[static_cast<int>(Notice::Enter)] = 1;
  snapshot.bModuleRunning = true;
  TableAnswer table;
  table.eStatus = TableAnswer::Status::Table;
  table.nBusiestTid = 4242;
  table.nBusiestAvg = 5536;
  // The throttled thread is also the busiest and has a row below, so the table counts it as
  // watched.
  table.nThrottledTid = 4242;
  // The fields are id, name, samples, hits and average load, the last in ten-thousandths of a CPU:
  // 5536 is served as 0.5536, 100 as 0.01 and 4 as 0.0004.
  table.vecRows = {{4240, "syswatch-host", 11, 0, 4},
                   {4242, "a\"b\\c\nd\xff", 11, 11, 5536},
                   {4249, "SysWatch", 10, 1, 100}};
  snapshot.table = table;
  snapshot.dTableAgeSeconds = 1.5;
  // In the order of kTail: the throttled thread's CPU seconds, the passes, the watcher's CPU
  // seconds.
  snapshot.counters = {12.25, 11, 0.0077};
  return snapshot;
}

// The series that do not depend on the table, so every whole-text test starts with them. The
// version comes from Version(), so a new version does not break the comparison; the other values
// are Scripted's.
std::string Head() {
  return std::string(
             "# HELP syswatch_build_info The SysWatch build: its version as a label, value 1.\n"
             "# TYPE syswatch_build_info gauge\n"
             "syswatch_build_info{version=\"") +
         Version() + "\"} 1\n" +
         R"(# HELP syswatch_sleep_ratio The sleep ratio in force for the host's throttled thread (1, 2, 4, 5 or 8).
# TYPE syswatch_sleep_ratio gauge
syswatch_sleep_ratio 8
# HELP syswatch_sleep_ratio_changes_total Changes of the sleep ratio.
# TYPE syswatch_sleep_ratio_changes_total counter
syswatch_sleep_ratio_changes_total 2
# HELP syswatch_notices_total Notices the module logged as it regulates the ratio, by kind.
# TYPE syswatch_notices_total counter
syswatch_notices_total{kind="enter"} 1
syswatch_notices_total{kind="exit_slow"} 0
syswatch_notices_total{kind="exit"} 0
)";
}

// What the table's last answer tells, and whether the module runs.
std::string Table(const char* pszEntries, const char* pszWatched = "1",
                  const char* pszRunning = "1") {
  // The age 1.5 and the 0 for a full table are fixed because the callers keep Scripted's age and
  // have at most three rows. A test that changes either needs its own check, as the one for the
  // full table has.
  return std::string(
             R"(# HELP syswatch_module_running 1 while the module's face is set in the host's monitor (from StartWork to StopWork), else 0.
# TYPE syswatch_module_running gauge
syswatch_module_running )") +
         pszRunning +
         R"(
# HELP syswatch_table_entries Entries in the module's thread table at its last answer (0 while it names no busiest thread).
# TYPE syswatch_table_entries gauge
syswatch_table_entries )" +
         pszEntries + R"(
# HELP syswatch_table_age_seconds Age of the module's answer that the table series were read from; before the first, how long the exporter has waited for one.
# TYPE syswatch_table_age_seconds gauge
syswatch_table_age_seconds 1.5
# HELP syswatch_table_full 1 when the module's table held its most entries (100) at its last answer: a thread first seen then goes unwatched.
# TYPE syswatch_table_full gauge
syswatch_table_full 0
# HELP syswatch_throttled_thread_watched 1 when the host's throttled thread had an entry in the module's table at its last answer: only then does the module regulate it.
# TYPE syswatch_throttled_thread_watched gauge
syswatch_throttled_thread_watched )" +
         pszWatched + "\n";
}

// The busiest thread's name, escaped, with U+FFFD for the byte 0xff.
const std::string kOdd = "a\\\"b\\\\c\\nd\xEF\xBF\xBD";

// The text is grouped by family, not by thread, as the exposition format wants the samples of one
// family together. Thread 4249 counts as overloaded with 1 hit in 10 samples, and 4240 with none
// does not. This string uses kOdd and must stay below it: such objects are initialised in the
// order of their definition.
const std::string kAllThreads =
    R"(# HELP syswatch_thread_samples_total Samples the module took of the thread since its table entry was made.
# TYPE syswatch_thread_samples_total counter
syswatch_thread_samples_total{name="syswatch-host",tid="4240"} 11
syswatch_thread_samples_total{name=")" +
    kOdd + R"(",tid="4242"} 11
syswatch_thread_samples_total{name="SysWatch",tid="4249"} 10
# HELP syswatch_thread_hits_total Samples in which the thread used 1 % of one CPU or more.
# TYPE syswatch_thread_hits_total counter
syswatch_thread_hits_total{name="syswatch-host",tid="4240"} 0
syswatch_thread_hits_total{name=")" +
    kOdd + R"(",tid="4242"} 11
syswatch_thread_hits_total{name="SysWatch",tid="4249"} 1
# HELP syswatch_thread_load_ratio The thread's average load over its samples, a fraction of one CPU.
# TYPE syswatch_thread_load_ratio gauge
syswatch_thread_load_ratio{name="syswatch-host",tid="4240"} 0.0004
syswatch_thread_load_ratio{name=")" +
    kOdd + R"(",tid="4242"} 0.5536
syswatch_thread_load_ratio{name="SysWatch",tid="4249"} 0.01
# HELP syswatch_thread_overloaded 1 when the module counts the thread as overloaded (a hit since its entry was made), else 0.
# TYPE syswatch_thread_overloaded gauge
syswatch_thread_overloaded{name="syswatch-host",tid="4240"} 0
syswatch_thread_overloaded{name=")" +
    kOdd + R"(",tid="4242"} 1
syswatch_thread_overloaded{name="SysWatch",tid="4249"} 1
)";

// The same four families, cut down to the row whose id is nBusiestTid.
const std::string kBusiestThread =
    R"(# HELP syswatch_thread_samples_total Samples the module took of the thread since its table entry was made.
# TYPE syswatch_thread_samples_total counter
syswatch_thread_samples_total{name=")" +
    kOdd + R"(",tid="4242"} 11
# HELP syswatch_thread_hits_total Samples in which the thread used 1 % of one CPU or more.
# TYPE syswatch_thread_hits_total counter
syswatch_thread_hits_total{name=")" +
    kOdd + R"(",tid="4242"} 11
# HELP syswatch_thread_load_ratio The thread's average load over its samples, a fraction of one CPU.
# TYPE syswatch_thread_load_ratio gauge
syswatch_thread_load_ratio{name=")" +
    kOdd + R"(",tid="4242"} 0.5536
# HELP syswatch_thread_overloaded 1 when the module counts the thread as overloaded (a hit since its entry was made), else 0.
# TYPE syswatch_thread_overloaded gauge
syswatch_thread_overloaded{name=")" +
    kOdd + R"(",tid="4242"} 1
)";

// Kept apart from the info series because it is served even when there is no busiest thread, with
// the value 0; the info series is then left out.
std::string BusiestLoad(const char* pszLoad) {
  return std::string(
             R"(# HELP syswatch_busiest_thread_load_ratio The busiest thread's average load, a fraction of one CPU (0 while there is none).
# TYPE syswatch_busiest_thread_load_ratio gauge
syswatch_busiest_thread_load_ratio )") +
         pszLoad + "\n";
}

// The id and name are carried as labels, so the value is a constant 1. Like the thread blocks, it
// must stay below kOdd.
const std::string kBusiest =
    BusiestLoad("0.5536") +
    R"(# HELP syswatch_busiest_thread_info Which thread the module names the busiest: its id and name, value 1.
# TYPE syswatch_busiest_thread_info gauge
syswatch_busiest_thread_info{name=")" +
    kOdd + R"(",tid="4242"} 1
)";

// Takes the numbers as text, so that their exact printed form is part of the check: "0.0077", not
// a rounded or exponent form.
std::string Tail(const char* pszThrottled, const char* pszPasses, const char* pszWatcher) {
  return std::string(
             R"(# HELP syswatch_throttled_thread_cpu_seconds_total CPU time of the host's throttled thread.
# TYPE syswatch_throttled_thread_cpu_seconds_total counter
syswatch_throttled_thread_cpu_seconds_total )") +
         pszThrottled + R"(
# HELP syswatch_passes_total Passes the module ended.
# TYPE syswatch_passes_total counter
syswatch_passes_total )" +
         pszPasses + R"(
# HELP syswatch_watcher_cpu_seconds_total CPU time of the module's SysWatch thread.
# TYPE syswatch_watcher_cpu_seconds_total counter
syswatch_watcher_cpu_seconds_total )" +
         pszWatcher + "\n";
}

const std::string kTail = Tail("12.25", "11", "0.0077");

TEST(FamiliesTest, EveryThreadBusiestOnlyOrNone) {
  // The choice of PerThread affects only the block between the table and the busiest thread. Even
  // None keeps the busiest thread's load and info, since these are at most one series each.
  EXPECT_EQ(Text(Scripted(), PerThread::All), Head() + Table("3") + kAllThreads + kBusiest + kTail);
  EXPECT_EQ(Text(Scripted(), PerThread::Busiest),
            Head() + Table("3") + kBusiestThread + kBusiest + kTail);
  EXPECT_EQ(Text(Scripted(), PerThread::None), Head() + Table("3") + kBusiest + kTail);
}

TEST(FamiliesTest, NoBusiestThreadShowsAnEmptyTable) {
  Snapshot snapshot = Scripted();
  // nThrottledTid stays 4242, but with the rows gone no entry matches it, so the watched series
  // turns 0. Although every thread is asked for, the four thread families and the info series are
  // absent altogether, without even their HELP lines.
  snapshot.table->nBusiestTid = 0;
  snapshot.table->nBusiestAvg = 0;
  snapshot.table->vecRows.clear();
  EXPECT_EQ(Text(snapshot, PerThread::All), Head() + Table("0", "0") + BusiestLoad("0") + kTail);
}

// From the first scrape on, every family without per-thread labels: what is
// not known yet is 0, and the age is how long the exporter has waited.
TEST(FamiliesTest, BeforeTheFirstAnswerEveryUnlabelledFamilyIsThere) {
  Snapshot snapshot = Scripted();
  snapshot.bModuleRunning = false;
  // The age lies in the snapshot beside the table, not in it, so 1.5 is still served after the
  // reset. Head is unchanged too, because the ratio and the notices do not come from the table.
  snapshot.table.reset();
  snapshot.counters = {};
  EXPECT_EQ(Text(snapshot, PerThread::All),
            Head() + Table("0", "0", "0") + BusiestLoad("0") + Tail("0", "0", "0"));
}

// Whether the table is at its cap and whether the throttled thread has an
// entry: "not regulated because calm" against "because not watched".
TEST(FamiliesTest, FullTableAndWatchedThrottledThread) {
  // The rows get the ids 1 to nRows, so a throttled id is watched exactly when it lies in that
  // range: 50 of 99 is, 101 of 100 is not, and 0 never is. 99 and 100 rows stand on either side of
  // the cap.
  const struct {
    long nRows;
    long nThrottledTid;
    const char *pszFull, *pszWatched;
  } kCases[] = {
      {3, 2, "0", "1"},   {3, 7, "0", "0"},     {3, 0, "0", "0"},
      {99, 50, "0", "1"}, {100, 100, "1", "1"}, {100, 101, "1", "0"},
  };
  for (const auto& c : kCases) {
    Snapshot snapshot = Scripted();
    snapshot.table->vecRows.clear();
    for (long nTid = 1; nTid <= c.nRows; ++nTid)
      snapshot.table->vecRows.push_back({nTid, "T", 1, 0, 0});
    snapshot.table->nThrottledTid = c.nThrottledTid;
    const std::string strText = Text(snapshot, PerThread::None);
    // The newlines on both sides make the whole line match, so that a longer value starting with
    // the same digit does not pass.
    EXPECT_NE(strText.find(std::string("\nsyswatch_table_full ") + c.pszFull + "\n"),
              std::string::npos)
        << c.nRows;
    EXPECT_NE(
        strText.find(std::string("\nsyswatch_throttled_thread_watched ") + c.pszWatched + "\n"),
        std::string::npos)
        << c.nRows << " " << c.nThrottledTid;
  }
}

// A busiest thread whose entry the answer does not hold (the table changed
// between the two questions) keeps its id, with an empty name.
TEST(FamiliesTest, BusiestThreadWithoutEntry) {
  Snapshot snapshot = Scripted();
  // No row of Scripted has the id 7.
  snapshot.table->nBusiestTid = 7;
  EXPECT_NE(
      Text(snapshot, PerThread::None).find("syswatch_busiest_thread_info{name=\"\",tid=\"7\"} 1\n"),
      std::string::npos);
  // With no row to show, the choice of the busiest thread alone yields no thread series. The
  // searched prefix does not occur in "syswatch_busiest_thread_" or "syswatch_throttled_thread_",
  // which are still served.
  EXPECT_EQ(Text(snapshot, PerThread::Busiest).find("syswatch_thread_"), std::string::npos);
}

TEST(FamiliesTest, TimestampOnEverySample) {
  Snapshot snapshot = Scripted();
  const std::string strText = Text(snapshot, PerThread::All, 1767225600123);
  size_t nSamples = 0;
  std::istringstream lines(strText);
  // One sample is one line even for the thread with a newline in its name, because the serializer
  // escapes it.
  for (std::string strLine; std::getline(lines, strLine);) {
    if (strLine.empty() || strLine[0] == '#') continue;
    ++nSamples;
    // The last 14 characters are a space and the 13 digits of the time in milliseconds.
    EXPECT_EQ(strLine.substr(strLine.size() - 14), " 1767225600123") << strLine;
  }
  // 6 samples up to the notices, 5 of the table, 4 families of 3 threads (12), 2 of the busiest
  // thread and 3 counters make 28. A new series changes this number.
  EXPECT_EQ(nSamples, 28u);
}

TEST(FamiliesTest, LabelValueKeepsUtf8AndReplacesOtherBytes) {
  const std::string kFffd = "\xEF\xBF\xBD";
  // Each byte of a broken sequence is replaced by a U+FFFD of its own, not the sequence as a
  // whole: the surrogate's three bytes become three. Bytes before and after it are kept. The last
  // case is what a name looks like when a length limit cuts it within a character.
  const struct {
    std::string strIn, strOut;
  } kCases[] = {
      {"", ""},
      {"Idle-1", "Idle-1"},
      {"tab\there", "tab\there"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},           // two-byte
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},                     // three-byte
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},             // four-byte
      {"\xff", kFffd},                                      // never UTF-8
      {"\x80x", kFffd + "x"},                               // lone continuation
      {"\xC0\x80", kFffd + kFffd},                          // overlong NUL
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},              // surrogate
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // beyond U+10FFFF
      {"ab\xE2\x82", "ab" + kFffd + kFffd},                 // cut short (15 bytes)
  };
  for (const auto& c : kCases) EXPECT_EQ(LabelValue(c.strIn), c.strOut) << c.strIn;
}

TEST(FamiliesTest, NoticeOfTheModulesThreeTexts) {
  EXPECT_EQ(NoticeOf("Enter sleep ratio adjust !!!"), Notice::Enter);
  EXPECT_EQ(NoticeOf("Exit sleep ratio adjust slow !!!"), Notice::ExitSlow);
  EXPECT_EQ(NoticeOf("Exit sleep ratio adjust !!!"), Notice::Exit);
  // The texts are compared whole and with case: one trailing space or a small "e" at the start
  // makes a text no notice.
  for (const char* psz : {"", "RegisterMsgHandler failed", "Enter sleep ratio adjust !!! ",
                          "exit sleep ratio adjust !!!"})
    EXPECT_EQ(NoticeOf(psz), std::nullopt) << psz;
}

}  // namespace
}  // namespace swexport
