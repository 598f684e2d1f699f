// What `run` shows, traces and plots for given readings, without a terminal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "syswatch-host/common/Output.h"
#include "syswatch-host/common/Plot.h"
#include "syswatch-host/common/RatioHistory.h"
#include "syswatch-host/common/Row.h"
#include "syswatch-host/common/Trace.h"
#include "syswatch-host/run/ViewModel.h"
#include "tests/testhost/TempFolder.h"

namespace {

using swhost::Clock;
using swhost::TableAnswer;
using swhost::ThreadRow;

// Readings are made up by hand, with a fixed clock, and the text produced from them is compared
// word for word. The ViewModel fixture holds one ViewInput; a test changes it, often through
// Answer, and then renders it with ScreenLines or PlainLine. Separate tests feed ratio events to
// the history, turn readings into trace rows, compare the trace's columns with the reference and
// the manual page, and check in which order COutputs calls its outputs. The last test runs gnuplot
// on a temporary trace and is skipped where gnuplot is not installed.
const Clock::time_point kStart{};

// Gives the moment dSeconds after kStart. The cast is needed because a duration in double does not
// convert implicitly to the clock's integer ticks; it truncates to a whole tick.
Clock::time_point At(double dSeconds) {
  return kStart +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(dSeconds));
}

// A run 30 s in, the module's last answer 0.4 s old and no question waiting.
class ViewModel : public testing::Test {
 protected:
  // Loads are in hundredths of a percent, so 12050 is shown as 120.50 % and 2000 as 20.00 %, while
  // the demand of 100 is in whole percent. Thread 102 is the one that kRows lists as "Throttled".
  // The poller is left without an answer until a test calls Answer.
  ViewModel() {
    input.meter.dElapsed = 30;
    input.meter.nProcLoad = 12050;
    input.meter.nThrottledLoad = 2000;
    input.meter.nThrottledDemand = 100;
    input.meter.nThrottledTid = 102;
    input.now = At(30);
  }

  // Replaces the poller's answer and leaves askedAt as it was, so a waiting question set earlier
  // stays. The time 29.6 against now at 30 is what the tests see as "0.4 s ago".
  void Answer(TableAnswer::Status eStatus, std::vector<ThreadRow> lRows = {}) {
    TableAnswer answer;
    answer.eStatus = eStatus;
    answer.at = At(29.6);
    answer.vecRows = std::move(lRows);
    // With rows, the busiest thread is 102 whether or not the rows contain it; without rows the
    // answer keeps its default values.
    if (!answer.vecRows.empty()) {
      answer.nBusiestTid = 102;
      answer.nBusiestAvg = 5520;
    }
    input.poller.answer = answer;
  }

  // Joins the lines with a newline after each, for searches for a piece of text and as the message
  // of a failed check.
  std::string Screen(size_t nHeight = 40) {
    std::string strText;
    for (const std::string& strLine : swhost::ScreenLines(input, nHeight))
      strText += strLine + "\n";
    return strText;
  }

  // Compares whole lines, spaces included, so a changed column width or an extra word at the end
  // makes it fail.
  bool ScreenHasLine(const std::string& strLine, size_t nHeight = 40) {
    std::vector<std::string> lLines = swhost::ScreenLines(input, nHeight);
    return std::find(lLines.begin(), lLines.end(), strLine) != lLines.end();
  }

  swhost::ViewInput input;
};

// The last value is in hundredths of a percent: 16 is shown as 0.16 % and 5520 as 55.20 %. In
// these rows the "no" goes with a fourth value of 0 and the "yes" with 6 and 1. The empty name is
// what the screen shows as "(ended)".
const std::vector<ThreadRow> kRows = {
    {101, "syswatch-host", 6, 0, 16},
    {102, "Throttled", 6, 6, 5520},
    {103, "", 2, 1, 100},  // ended since the answer
};

TEST_F(ViewModel, TableRowsInTheModuleTerms) {
  Answer(TableAnswer::Status::Table, kRows);
  EXPECT_TRUE(ScreenHasLine(swhost::kTableHead));
  EXPECT_TRUE(ScreenHasLine("     101  syswatch-host          6      0     0.16 %  no"));
  EXPECT_TRUE(ScreenHasLine("     102  Throttled              6      6    55.20 %  yes"));
  EXPECT_TRUE(ScreenHasLine("     103  (ended)                2      1     1.00 %  yes"));
  EXPECT_TRUE(ScreenHasLine("module table     3 entries (at most 100), as of 0.4 s ago"));
  EXPECT_TRUE(ScreenHasLine("busiest thread   102 Throttled, average 55.20 %"));
  EXPECT_TRUE(ScreenHasLine("process CPU      120.50 % over the last second"));
  EXPECT_TRUE(ScreenHasLine("throttled thread 102: 20.00 %, its demand 100 %"));
}

TEST_F(ViewModel, TableStates) {
  // Without a status no answer is set, and without dAskedAt no question is waiting. The lines in
  // lShown must match whole lines, while the texts in lNotShown may not occur anywhere on the
  // screen.
  struct Case {
    const char* pszName;
    std::optional<TableAnswer::Status> eStatus;  // none: no answer yet
    std::optional<double> dAskedAt;
    std::vector<std::string> lShown;
    std::vector<std::string> lNotShown;
  };
  // The case asks at 28.5 and now is 30, hence 1.5 s. A question asked at 29.8 has waited 0.2 s,
  // and the screen must not mention it yet.
  const std::string kWait = "                 waiting for the module for 1.5 s";
  // A Table answer with no rows and an Empty answer are worded differently: "0 entries" against
  // "table empty". An old answer stays on the screen while the next question is held, with the
  // waiting line added.
  const Case cases[] = {
      {"first question under way",
       std::nullopt,
       28.5,
       {"module table     no answer yet", kWait + ": a busy pass holds its lock"},
       {swhost::kTableHead + std::string("\n     ")}},
      {"empty",
       TableAnswer::Status::Empty,
       std::nullopt,
       {"module table     table empty (no busiest thread), as of 0.4 s ago",
        "busiest thread   none"},
       {"waiting"}},
      {"empty, next question just asked", TableAnswer::Status::Empty, 29.8, {}, {"waiting"}},
      {"table, next question held",
       TableAnswer::Status::Table,
       28.5,
       {"module table     0 entries (at most 100), as of 0.4 s ago",
        kWait + ": a busy pass holds its lock"},
       {}},
      {"module gone",
       TableAnswer::Status::NoModule,
       std::nullopt,
       {"module table     the module does not answer (no face at the monitor), as of 0.4 s ago"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    // Clears the answer and the question of the case before; otherwise the first case would not
    // start without an answer, and an old askedAt would bring up the waiting line.
    input.poller = {};
    if (c.eStatus) Answer(*c.eStatus);
    if (c.dAskedAt) input.poller.askedAt = At(*c.dAskedAt);
    for (const std::string& strLine : c.lShown) EXPECT_TRUE(ScreenHasLine(strLine)) << Screen();
    for (const std::string& strText : c.lNotShown)
      EXPECT_EQ(Screen().find(strText), std::string::npos) << Screen();
  }
}

TEST(RatioHistory, KeepsOnlyChanges) {
  swhost::CRatioHistory history(kStart, 1);
  auto ratio = [](unsigned int nRatio, double dAt) {
    return swhost::Event{swhost::Event::Kind::SleepRatio, nRatio, At(dAt)};
  };
  // Reports of the ratio the history started with are no change, and the Stop event's 0 must not
  // be taken for a ratio.
  history.Add({ratio(1, 4), ratio(1, 9), {swhost::Event::Kind::Stop, 0, At(10)}});
  EXPECT_FALSE(history.LastChange());
  // The ratio 5 is reported at 24 s and again at 29 s. The change keeps the time of the first
  // report, and the repeat does not make it a change from 5 to 5.
  history.Add({ratio(5, 24), ratio(5, 29)});
  ASSERT_TRUE(history.LastChange());
  EXPECT_EQ(history.LastChange()->dAt, 24);
  EXPECT_EQ(history.LastChange()->nFrom, 1u);
  EXPECT_EQ(history.LastChange()->nTo, 5u);
  history.Add({ratio(8, 49), ratio(8, 54)});
  EXPECT_EQ(history.Current(), 8u);
  EXPECT_EQ(history.LastChange()->dAt, 49);
  EXPECT_EQ(history.LastChange()->nFrom, 5u);
}

// "Not regulated because calm" against "because not watched": a full table
// and a throttled thread without an entry are said.
TEST_F(ViewModel, FullTableAndUnwatchedThrottledThread) {
  const std::string kUnwatched = "; not in the module's table: not regulated";
  const std::string kFull = "(at most 100: full, threads first seen now go unwatched)";
  // Thread 102 decides bUnwatched and the count of 100 decides bFull. 60 with 100 rows covers 60
  // to 159, so it is full and has 102; 103 with 100 rows starts just past it. 4 with 99 rows ends
  // at 102 exactly and is one row short of full.
  const struct {
    long nFirstTid;
    size_t nRows;
    bool bFull, bUnwatched;
  } kCases[] = {
      {101, 3, false, false}, {200, 3, false, true}, {60, 100, true, false},
      {103, 100, true, true}, {4, 99, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.nFirstTid) + " " + std::to_string(c.nRows));
    std::vector<ThreadRow> lRows;
    for (size_t i = 0; i < c.nRows; ++i) lRows.push_back({c.nFirstTid + long(i), "T", 1, 0, 0});
    Answer(TableAnswer::Status::Table, lRows);
    EXPECT_EQ(Screen().find(kFull) != std::string::npos, c.bFull) << Screen();
    EXPECT_EQ(Screen().find(kUnwatched) != std::string::npos, c.bUnwatched) << Screen();
  }
  // An empty table is an answer too: it shows that thread 102 has no entry, so the remark appears.
  // Without any answer, as checked next, the remark must be missing.
  Answer(TableAnswer::Status::Empty);
  EXPECT_TRUE(ScreenHasLine("throttled thread 102: 20.00 %, its demand 100 %" + kUnwatched));
  input.poller = {};  // before the first answer nothing is known
  EXPECT_TRUE(ScreenHasLine("throttled thread 102: 20.00 %, its demand 100 %"));
}

TEST_F(ViewModel, SleepRatioAndWhenItChanged) {
  EXPECT_TRUE(ScreenHasLine("sleep ratio      1 (not changed yet)"));
  // The ratio and its last change are separate inputs, so both are set. The time 49.04 is shown
  // with one decimal, as 49.0.
  input.nRatio = 8;
  input.lastChange = swhost::RatioChange{49.04, 5, 8};
  EXPECT_TRUE(ScreenHasLine("sleep ratio      8 since 49.0 s (was 5)"));
  EXPECT_NE(swhost::PlainLine(input).find("ratio 8 since 49.0 s (was 5)"), std::string::npos);
}

TEST_F(ViewModel, WatcherCost) {
  // No thread id has been set yet, so there is no thread whose cost could be given.
  EXPECT_EQ(swhost::WatcherCost(input.meter), "not found yet");
  input.meter.nWatcherTid = 105;
  input.meter.nWatcherCpuNs = 600000;
  // 600000 ns are 0.6 ms, and 0.6 ms of 30 s is 0.002 %. With 0 passes the cost per pass is left
  // out, as there is nothing to divide by.
  EXPECT_EQ(swhost::WatcherCost(input.meter), "0.6 ms CPU in 0 passes, 0.002 % of one CPU");
  input.meter.nPasses = 6;
  input.meter.nWatcherCpuNs = 4300000;
  // 4.3 ms over 6 passes is 0.717, shown as 0.72 ms; 4.3 ms of 30 s is 0.0143 %, shown as 0.014 %.
  EXPECT_EQ(swhost::WatcherCost(input.meter),
            "4.3 ms CPU in 6 passes: 0.72 ms a pass, 0.014 % of one CPU");
  EXPECT_NE(swhost::PlainLine(input).find("SysWatch 0.72 ms a pass"), std::string::npos);
}

TEST_F(ViewModel, FitsTheHeightAndKeepsTheLastLogLines) {
  std::vector<ThreadRow> lRows;
  for (long nTid = 1000; nTid < 1030; ++nTid) lRows.push_back({nTid, "Idle", 1, 0, 0});
  Answer(TableAnswer::Status::Table, lRows);
  for (int i = 1; i <= 6; ++i) input.vecLogLines.push_back("line " + std::to_string(i));
  // The 24 lines are ten of header, the table head, six rows, the "more" line, one line at index
  // 18, the log's title and four log lines. Six of 30 rows fit, from 1000 to 1005, so 24 are left
  // over.
  std::vector<std::string> lLines = swhost::ScreenLines(input, 24);
  ASSERT_EQ(lLines.size(), 24u);
  // The log's last four lines stay at the bottom; the table gives way.
  EXPECT_EQ(lLines[19], "log");
  EXPECT_EQ(lLines[20], "  line 3");
  EXPECT_EQ(lLines[23], "  line 6");
  EXPECT_EQ(lLines[17], "     ... 24 more");
  EXPECT_EQ(lLines[16], "    1005  Idle                   1      0     0.00 %  no");
  // With room for all, no "more" line.
  EXPECT_EQ(Screen(60).find("more"), std::string::npos);
  // An empty log still takes one line, with a placeholder; TableGivesWayRowByRow counts on that.
  input.vecLogLines.clear();
  EXPECT_TRUE(ScreenHasLine("  (no line yet)", 60));
}

TEST_F(ViewModel, HottestFramesUnderTheBusiestThreadOnlyWithHotThreads) {
  Answer(TableAnswer::Status::Table, {kRows[0], kRows[1]});
  const std::vector<std::string> lWithout = swhost::ScreenLines(input, 60);
  input.hotFrames = "Busy-1/1234: 70 % in Spin < Loop";
  const std::vector<std::string> lWith = swhost::ScreenLines(input, 60);
  // The frames add exactly one line and replace nothing; the height of 60 leaves room, so no table
  // row has to give way for it.
  ASSERT_EQ(lWith.size(), lWithout.size() + 1);
  const auto it =
      std::find(lWith.begin(), lWith.end(), "hottest frames   Busy-1/1234: 70 % in Spin < Loop");
  ASSERT_NE(it, lWith.end());
  // The frames stand directly below the SysWatch thread line. The one-line form leaves them out,
  // as the next check shows.
  EXPECT_EQ((it - 1)->rfind("SysWatch thread  ", 0), 0u);
  EXPECT_EQ(swhost::PlainLine(input).find("Spin"), std::string::npos);
}

TEST_F(ViewModel, TableGivesWayRowByRow) {
  Answer(TableAnswer::Status::Table, {kRows[0], kRows[1]});
  // Ten header lines and three of the log (none written yet) are always shown.
  const size_t nFixed = 13;
  // The index is the number of lines left for the table. With none the head is dropped too, with
  // one the head stands alone, and with two the second line tells of both rows instead of showing
  // one.
  const std::vector<std::vector<std::string>> lTables = {
      {},
      {swhost::kTableHead},
      {swhost::kTableHead, "     ... 2 more"},
  };
  for (size_t nRoom = 0; nRoom < lTables.size(); ++nRoom) {
    SCOPED_TRACE(nRoom);
    std::vector<std::string> lLines = swhost::ScreenLines(input, nFixed + nRoom);
    ASSERT_EQ(lLines.size(), nFixed + nRoom);
    // Cuts off the ten header lines and the three of the log, so that just the table's part is
    // compared.
    EXPECT_EQ(std::vector<std::string>(lLines.begin() + 10, lLines.end() - 3), lTables[nRoom]);
    EXPECT_EQ(lLines.back(), "  (no line yet)");
  }
}

TEST_F(ViewModel, PlainLine) {
  Answer(TableAnswer::Status::Table, kRows);
  EXPECT_EQ(swhost::PlainLine(input),
            "    30 s  process 120.50 %  throttled 20.00 %  ratio 1 (not changed yet)  table 3  "
            "busiest 102 55.20 %");
  // The question has now waited 1 s. Answer does not clear it, so the later check of "table empty"
  // runs with the question still waiting.
  input.poller.askedAt = At(29);
  EXPECT_NE(swhost::PlainLine(input).find("(waiting for the module)"), std::string::npos);
  Answer(TableAnswer::Status::Empty);
  EXPECT_NE(swhost::PlainLine(input).find("table empty"), std::string::npos);
}

TEST(Trace, LinesMatchTheHeader) {
  swhost::MeterReading meter;
  meter.dElapsed = 12;
  meter.nProcLoad = 10050;
  meter.nThrottledLoad = 9900;
  meter.nPasses = 3;
  meter.nWatcherCpuNs = 1500000;
  meter.nThrottledDemand = 100;
  meter.nThrottledMeanDemand = 10000;
  swhost::PollerState poller;
  // Before the first answer the table columns are empty or 0.
  swhost::TraceRow row = swhost::MakeTraceRow(meter, 5, poller.answer);
  // The fifth column is empty rather than 0, which tells "no answer yet" from a table without
  // rows. The watcher's 1500000 ns become 1.500 ms, and over 3 passes 0.500 ms each. The last
  // column is the mean demand, 10000, and not the momentary demand of 100.
  EXPECT_EQ(swhost::TraceLine(row), "12.0,10050,9900,5,,0,0,3,1.500,0.500,10000");
  TableAnswer answer;
  answer.eStatus = TableAnswer::Status::Table;
  answer.vecRows = kRows;
  answer.nBusiestTid = 102;
  answer.nBusiestAvg = 5520;
  poller.answer = answer;
  row = swhost::MakeTraceRow(meter, 8, poller.answer);
  EXPECT_EQ(swhost::TraceLine(row), "12.0,10050,9900,8,3,102,5520,3,1.500,0.500,10000");
  // Counting commas is enough to compare the numbers of columns, since the fields of these lines
  // contain none themselves.
  auto columns = [](const std::string& strLine) {
    return std::count(strLine.begin(), strLine.end(), ',');
  };
  EXPECT_EQ(columns(swhost::TraceHeader()), columns(swhost::TraceLine(row)));
}

// The trace's columns as a reference lists them: each row names a column, or
// several in a row with the same meaning, and says what the description says.
std::vector<std::pair<std::string, std::string>> ColumnRows(const std::string& strQuote) {
  std::vector<std::pair<std::string, std::string>> lColumns;
  for (const swhost::Column& column : swhost::TraceColumns()) {
    std::string strMeaning = column.pszMeaning;
    // An empty quote stands for the manual page, whose text has no backticks, so they are taken
    // out of the meaning as well.
    if (strQuote.empty())
      strMeaning.erase(std::remove(strMeaning.begin(), strMeaning.end(), '`'), strMeaning.end());
    std::string strName = strQuote;
    strName.append(column.pszName).append(strQuote);
    // Merges neighbours only: two columns in a row with the same meaning become one entry such as
    // "`a`, `b`", while equal meanings further apart stay separate.
    if (!lColumns.empty() && lColumns.back().second == strMeaning)
      lColumns.back().first += ", " + strName;
    else
      lColumns.emplace_back(strName, strMeaning);
  }
  return lColumns;
}

// The reference's column table is the trace's columns.
TEST(Trace, ReferenceTableIsTheColumns) {
  std::ifstream reference(SYSWATCH_REFERENCE);
  ASSERT_TRUE(reference) << SYSWATCH_REFERENCE;
  std::vector<std::pair<std::string, std::string>> lTable;
  std::string strLine;
  // Reads up to the line that introduces the table. If that line is missing, the file is read to
  // its end, lTable stays empty and the final comparison fails.
  while (std::getline(reference, strLine) && strLine != "The columns:") {
  }
  while (std::getline(reference, strLine) && strLine.empty()) {
  }
  // The loop before has already read the table's first line into strLine, so this one tests it
  // before reading on. The table ends at the first line that does not start with a bar.
  for (; reference && strLine.rfind('|', 0) == 0; std::getline(reference, strLine)) {
    if (strLine.rfind("| `", 0) != 0) continue;  // the head and its rule
    const size_t nBar = strLine.find(" | ", 2);
    ASSERT_NE(nBar, std::string::npos) << strLine;
    // For "| `a` | b |" nBar is 5 and the length 11: the name is the 3 characters from index 2,
    // the meaning the 11 - 5 - 5 = 1 character from index 8. The 5 takes off the bar between them
    // and the " |" at the end, so a row must end in exactly that.
    lTable.emplace_back(strLine.substr(2, nBar - 2),
                        strLine.substr(nBar + 3, strLine.size() - nBar - 5));
  }
  EXPECT_EQ(lTable, ColumnRows("`"));
}

// So is the manual page's section of them: a tagged paragraph each, the
// name in bold, the meaning as the reference words it.
TEST(Trace, ManualPageSectionIsTheColumns) {
  std::ifstream page(SYSWATCH_MANPAGE);
  ASSERT_TRUE(page) << SYSWATCH_MANPAGE;
  std::vector<std::pair<std::string, std::string>> lSection;
  std::string strLine;
  while (std::getline(page, strLine) && strLine != ".SH TRACE COLUMNS") {
  }
  // Stops at the next section heading. Within the section an entry must be three lines: .TP, the
  // name after ".B ", and the whole meaning on one line.
  while (std::getline(page, strLine) && strLine.rfind(".SH", 0) != 0) {
    if (strLine != ".TP") continue;
    std::string strName, strMeaning;
    ASSERT_TRUE(std::getline(page, strName) && strName.rfind(".B ", 0) == 0) << strName;
    ASSERT_TRUE(std::getline(page, strMeaning));
    strName = strName.substr(3);
    // Names with spaces, such as merged ones, are one argument to .B only in quotes, which are
    // taken off here. The size check keeps a lone quote from being cut.
    if (strName.size() > 1 && strName.front() == '"')
      strName = strName.substr(1, strName.size() - 2);
    // The page writes a hyphen as "\-". Erasing one character at n removes the backslash and keeps
    // the hyphen, so each turn leaves one pair fewer and the loop ends.
    for (size_t n; (n = strMeaning.find("\\-")) != std::string::npos;) strMeaning.erase(n, 1);
    lSection.emplace_back(strName, strMeaning);
  }
  EXPECT_EQ(lSection, ColumnRows(""));
}

// An output that records what it is told, and can refuse.
class CRecordingOutput : public swhost::IRunOutput {
 public:
  // Several recorders write into one list, which is how the order of calls across outputs becomes
  // visible. The list is held by reference and must outlive them.
  CRecordingOutput(std::string strName, std::vector<std::string>& lTold, bool bFails = false)
      : m_strName(std::move(strName)), m_lTold(lTold), m_bFails(bFails) {}
  // The first three characters of the trace line are the elapsed time, "1.0" for the row used
  // below. The reason is filled in even when the row succeeds, yet the error expected in the end
  // is that of b, the output that failed.
  bool Row(const swhost::TraceRow& row, std::string& strReason) override {
    m_lTold.push_back(m_strName + " row " + swhost::TraceLine(row).substr(0, 3));
    strReason = m_strName + ": full";
    return !m_bFails;
  }
  void RatioChange(uint64_t nAtUs, unsigned int nFrom, unsigned int nTo) override {
    m_lTold.push_back(m_strName + " ratio " + std::to_string(nAtUs) + " " + std::to_string(nFrom) +
                      ">" + std::to_string(nTo));
  }
  void Notice(uint64_t nAtUs, const std::string& strText) override {
    m_lTold.push_back(m_strName + " notice " + std::to_string(nAtUs) + " " + strText);
  }
  // The same flag makes both Row and End fail, so b stops the rows and later also the ending.
  bool End(const swhost::RunEnd& end) override {
    m_lTold.push_back(m_strName + (end.bComplete ? " end" : " end incomplete"));
    return !m_bFails;
  }

 private:
  std::string m_strName;
  std::vector<std::string>& m_lTold;
  bool m_bFails;
};

// Every output is told in the order added and ended in the reverse order;
// after a row that one cannot write no output gets a row, and the end stops
// at the first output that cannot be finished.
TEST(Outputs, TellInOrderAndStopAtTheFirstFailure) {
  std::vector<std::string> lTold;
  CRecordingOutput a("a", lTold), b("b", lTold, true), c("c", lTold);
  swhost::COutputs outputs;
  outputs.Add(a);
  outputs.Add(b, [&lTold] { lTold.push_back("before b"); });
  outputs.Add(c);
  const swhost::TraceRow row{1, 0, 0, 1, std::nullopt, 0, 0, 0, 0, 0};
  outputs.RatioChange(24000000, 1, 5);
  outputs.Notice(24000000, "Enter");
  EXPECT_EQ(outputs.WriteError(), "");
  outputs.Row(row);
  // The second row leaves nothing in the list: b refused the first one, so not even a, which comes
  // before b, is handed another.
  outputs.Row(row);
  EXPECT_EQ(outputs.WriteError(), "b: full");
  // Ending runs from c back to b, with b's hook called just before b itself. Since b cannot be
  // finished, a is not ended and does not appear at the end of the list.
  EXPECT_FALSE(outputs.End({}));
  EXPECT_EQ(lTold,
            (std::vector<std::string>{
                "a ratio 24000000 1>5", "b ratio 24000000 1>5", "c ratio 24000000 1>5",
                "a notice 24000000 Enter", "b notice 24000000 Enter", "c notice 24000000 Enter",
                "a row 1.0", "b row 1.0", "c end incomplete", "before b", "b end incomplete"}));
}

// The picture's file is written by this program; its name never reaches
// gnuplot, so a name that would be a gnuplot command runs nothing.
TEST(Plot, DrawsIntoAnyNameAndRunsNothing) {
  if (system("command -v gnuplot >/dev/null") != 0) GTEST_SKIP() << "gnuplot is not installed";
  testhost::CTempFolder folder("plot_test");
  ASSERT_FALSE(folder.Path().empty());
  // gnuplot runs in this folder: a command that got through would leave "ran" here.
  const std::filesystem::path oldDir = std::filesystem::current_path();
  std::filesystem::current_path(folder.Path());
  // The current folder belongs to the whole process, so it is put back even when a failed ASSERT
  // returns early. Being declared after folder, this object is destroyed first, and the process
  // has left the temporary folder by the time that object's destructor runs.
  struct Back {
    const std::filesystem::path& dir;
    ~Back() { std::filesystem::current_path(dir); }
  } back{oldDir};
  // Holds both kinds of quotes and lines that start with "!", gnuplot's way to run a shell
  // command. Whichever quote a script put around the name, one of the lines would get out of it
  // and create the file "ran".
  const std::string strPng = "x'\n!touch ran\n\"\n!touch ran\n.png";
  swhost::CTraceFile trace;
  std::string strReason;
  ASSERT_TRUE(trace.OpenTemporary(strReason)) << strReason;
  swhost::TraceRow row{1, 10000, 9900, 1, 9, 102, 9950, 0, 0, 10000};
  ASSERT_TRUE(trace.Write(row, strReason) && trace.Write(row, strReason)) << strReason;
  ASSERT_TRUE(swhost::DrawPlot(trace.ReadBack(), {}, strPng, strReason)) << strReason;
  std::ifstream png(strPng, std::ios::binary);
  char szHead[8] = {};
  png.read(szHead, sizeof(szHead));
  // A PNG file starts with these eight bytes, so a match shows that a picture was written and not
  // an error text or an empty file.
  EXPECT_EQ(std::string(szHead, sizeof(szHead)), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_NE(access("ran", F_OK), 0);
  // The picture's bytes cannot be written: a failure, not a silent success.
  EXPECT_FALSE(swhost::DrawPlot(trace.ReadBack(), {}, "/dev/full", strReason));
  EXPECT_EQ(strReason, "No space left on device");
  swhost::CTraceFile empty;
  ASSERT_TRUE(empty.OpenTemporary(strReason)) << strReason;
  // A trace without rows is refused before anything is created, so the last check finds no
  // empty.png left behind.
  EXPECT_FALSE(swhost::DrawPlot(empty.ReadBack(), {}, "empty.png", strReason));
  EXPECT_EQ(strReason, "the trace has no rows");
  EXPECT_NE(access("empty.png", F_OK), 0);
}

}  // namespace
