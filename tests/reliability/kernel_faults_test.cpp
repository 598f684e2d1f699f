// What the kernel can do to a sampling: task directories that will not
// open, stat files that vanish, are empty, cut short, garbled or carry odd
// names, clocks that stall or jump, threads that vanish by the thousand. Each
// case has its fixed outcome: a thread left out, a smaller value, a
// sampling refused; never a crash or a value beyond what was measured. The
// table of scans holds also what an ordinary scan takes in: its order, its
// names, its ids.
#include <climits>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/MsgTransmit.h"
#include "simhost/SimHost.h"
#include "sysinfo/SysInfo.h"
#include "tests/testhost/Capture.h"
#include "tests/testhost/Peer.h"
#include "tests/testhost/RunningModule.h"

namespace {

using simhost::SimHost;
using namespace std::string_literals;

constexpr long kSteady = 10;  // a thread that reads normally in every case
constexpr long kFaulty = 20;  // the thread that each case does something to
constexpr long kSentinel = 99999;
constexpr unsigned int kSteadyUsage = 3000;
constexpr unsigned int kFaultyUsage = 5000;  // 4000 user and 1000 system
constexpr unsigned int kProcessUsage = 5000;

// The steady and the faulty thread, both readable and loaded.
void ScriptNamed(SimHost& host, const std::string& strFaultyName) {
  host.SetThread(kSteady);
  host.SetThreadLoad(kSteady, kSteadyUsage);
  host.SetThread(kFaulty, 100, 50, strFaultyName);
  host.SetThreadLoad(kFaulty, kFaultyUsage - 1000, 1000);
  host.SetProcessLoad(kProcessUsage);
}

void ScriptBoth(SimHost& host) { ScriptNamed(host, "worker"); }

std::string FaultyLine() { return SimHost::StatLine(kFaulty, "worker", 100, 50); }

// The faulty thread's line up to and including the text strEnd.
std::string LineUpTo(const std::string& strEnd) {
  const std::string strLine = FaultyLine();
  return strLine.substr(0, strLine.find(strEnd) + strEnd.size());
}

// A stat file whose content stays as given in both scans.
std::function<void(SimHost&)> Content(const std::string& strContent) {
  return [strContent](SimHost& host) {
    ScriptBoth(host);
    host.SetStatContent(kFaulty, strContent);
  };
}

std::function<void(SimHost&)> Named(const std::string& strName) {
  return [strName](SimHost& host) { ScriptNamed(host, strName); };
}

struct Sample {
  long nTid;
  unsigned int nUsage;
  unsigned int nSysUsage;
};

// A host whose stat reads can run a hook, to change a file between two
// reads of one scan.
class ReadHookHost : public SimHost {
 public:
  std::function<void(const std::string&)> m_afterRead;

  bool ReadFileLines(const std::string& strPath, std::vector<std::string>& lLines,
                     unsigned int nLimit) override {
    bool bRead = SimHost::ReadFileLines(strPath, lLines, nLimit);
    if (m_afterRead) m_afterRead(strPath);
    return bRead;
  }
};

// The script of the first scan, its change before the second, and the
// samples expected after the two records that the list held. A load that is
// a multiple of 50 reads back as that exact usage.
struct SampleCase {
  const char* pszName;
  std::function<void(ReadHookHost&)> fnScript;   // before the first scan
  std::function<void(ReadHookHost&)> fnBetween;  // between the two scans
  std::vector<Sample> lExpected;                 // after the list's records, in order
};

void PrintTo(const SampleCase& c, std::ostream* os) { *os << c.pszName; }

const Sample kSteadySample = {kSteady, kSteadyUsage, 0};
const Sample kFaultySample = {kFaulty, kFaultyUsage, 1000};
const Sample kFaultyStill = {kFaulty, 0, 0};  // read, but the same in both scans

void AddThousands(SimHost& host) {
  ScriptBoth(host);
  for (long nTid = 1000; nTid < 4000; ++nTid) host.SetThread(nTid);
}

// Threads 7 and 8 with loads 1000 and 2000.
void TwoThreads(ReadHookHost& host) {
  host.SetThread(7);
  host.SetThreadLoad(7, 1000);
  host.SetThread(8);
  host.SetThreadLoad(8, 2000);
}

void Nothing(ReadHookHost&) {}

std::string StatLine(unsigned long nUtime) { return SimHost::StatLine(7, "w", nUtime, 0); }

const std::vector<Sample> kOnly8 = {{8, 2000, 0}};

const SampleCase kSampleCases[] = {
    {"Control", ScriptBoth, Nothing, {kSteadySample, kFaultySample}},
    {"TaskDirectoryCannotBeOpened",
     [](SimHost& host) {
       ScriptBoth(host);
       host.SetTaskDirOpenable(false);
     },
     Nothing,
     {}},
    {"TaskDirectoryClosesAfterTheFirstScan",
     ScriptBoth,
     [](SimHost& host) { host.SetTaskDirOpenable(false); },
     {}},
    {"StatFileCannotBeRead",
     [](SimHost& host) {
       ScriptBoth(host);
       host.SetStatReadable(kFaulty, false);
     },
     Nothing,
     {kSteadySample}},
    {"ListedButGoneBeforeItsStatFileIsRead",
     [](SimHost& host) {
       ScriptBoth(host);
       host.RemoveThread(kFaulty);
       host.SetListing({std::to_string(kSteady), std::to_string(kFaulty)});
     },
     Nothing,
     {kSteadySample}},
    {"VanishesBetweenTheScans",
     ScriptBoth,
     [](SimHost& host) { host.RemoveThread(kFaulty); },
     {kSteadySample}},
    {"AppearsBetweenTheScans",
     [](SimHost& host) {
       ScriptBoth(host);
       host.RemoveThread(kFaulty);
     },
     [](SimHost& host) { host.SetThread(kFaulty, 100, 50); },
     {kSteadySample}},
    {"ThousandsVanishBetweenTheScans",
     AddThousands,
     [](SimHost& host) {
       host.SetListing({std::to_string(kSteady), std::to_string(kFaulty)});
     },
     {kSteadySample, kFaultySample}},
    {"EmptyStatFile", Content(""), Nothing, {kSteadySample}},
    {"EmptyFirstLineInBothScans", Content("\n" + FaultyLine()), Nothing, {kSteadySample}},
    {"CutInsideTheName", Content("20 (wor"), Nothing, {kSteadySample}},
    {"CutAfterUtime", Content(LineUpTo(" 3 0 100")), Nothing, {kSteadySample}},
    {"CutInsideStime", Content(LineUpTo(" 3 0 100 5")), Nothing, {kSteadySample, kFaultyStill}},
    {"CutRightAfterStime",
     Content(LineUpTo(" 3 0 100 50")),
     Nothing,
     {kSteadySample, kFaultyStill}},
    {"Garbage", Content("garbage \x01\x02\x03 ))) ((("), Nothing, {kSteadySample}},
    {"NULInsideTheLine",
     Content("20 (w\0rker) S 1 1 1 0 -1 4 12 0 3 0 100 50"s),
     Nothing,
     {kSteadySample}},
    {"LettersWhereCountersBelong",
     Content("20 (worker) S 1 1 1 0 -1 4 12 0 3 0 abc 50"),
     Nothing,
     {kSteadySample}},
    {"CountersBeyond64BitsInBothScans",
     Content("20 (worker) S 1 1 1 0 -1 4 12 0 3 0 123456789012345678901234567890 "
             "99999999999999999999999999"),
     Nothing,
     {kSteadySample, kFaultyStill}},
    {"NameWithAParenthesis", Named("a)b"), Nothing, {kSteadySample, kFaultySample}},
    {"NameEndingInAParenthesis", Named("w (1)"), Nothing, {kSteadySample, kFaultySample}},
    {"NameThatLooksLikeTheFieldsAfterIt",
     Named("w) R 1 1 1 0 -1 4 12 0 3 0 7 7"),
     Nothing,
     {kSteadySample, kFaultySample}},
    {"LineThatEndsAtItsParenthesis", Content(LineUpTo("(wor") + ")"), Nothing, {kSteadySample}},
    {"NameWithSpaces", Named("my busy worker"), Nothing, {kSteadySample, kFaultySample}},
    // The kernel allows any byte but NUL in a name: the record's lines are
    // one record, and the name runs to its last ')'.
    {"NameWithANewline", Named("a\nb"), Nothing, {kSteadySample, kFaultySample}},
    {"NameWithANewlineAndFieldsAfterIt",
     Named("x\ny) S 9"),
     Nothing,
     {kSteadySample, kFaultySample}},
    {"NameEndingInANewline", Named("w\n"), Nothing, {kSteadySample, kFaultySample}},
    {"NameGainsANewlineBetweenTheScans",
     Named("c"),
     [](SimHost& host) {
       host.SetStatContent(kFaulty, SimHost::StatLine(kFaulty, "a\nb", 180, 70));
     },
     {kSteadySample, kFaultySample}},
    {"NameLosesItsNewlineBetweenTheScans",
     Named("a\nb"),
     [](SimHost& host) { host.SetStatContent(kFaulty, SimHost::StatLine(kFaulty, "c", 180, 70)); },
     {kSteadySample, kFaultySample}},
    {"NameOfBytesThatAreNotUTF8",
     Named("\xff\xfe\x80\xc3"),
     Nothing,
     {kSteadySample, kFaultySample}},
    {"NamesInTheListingThatAreNoThreadIds",
     [](SimHost& host) {
       ScriptBoth(host);
       // "20abc" reads as 20; 2^32 + 10 reads as 10, whose first entry stays.
       host.SetListing({"10", "abc", "-1", ".x", "20abc", "4294967306", "999999999999999999999"});
     },
     Nothing,
     {kSteadySample, kFaultySample}},
    {"AscendingWhateverTheListingOrder",
     [](ReadHookHost& host) {
       for (long nTid : {100, 99, 5}) {
         host.SetThread(nTid);
         host.SetThreadLoad(nTid, static_cast<unsigned int>(nTid) * 50, 50);
       }
     },
     Nothing,
     {{5, 300, 50}, {99, 5000, 50}, {100, 5050, 50}}},
    // The name runs to the last ')': the counters after it are the thread's.
    {"NamesWithParenthesesAreMeasured",
     [](ReadHookHost& host) {
       const char* const aNames[] = {"w (1)", "hash)A", "x) y", ")",
                                     "a) S 1 1 1 0 -1 4 12 0 3 0 9 9"};
       long nTid = 10;
       for (const char* pszName : aNames) {
         host.SetThread(nTid, 0, 0, pszName);
         host.SetThreadLoad(nTid, 9980, 100 * static_cast<unsigned int>(nTid));
         ++nTid;
       }
     },
     Nothing,
     {{10, 10000, 1000},
      {11, 10000, 1100},
      {12, 10000, 1200},
      {13, 10000, 1300},
      {14, 10000, 1400}}},
    {"FiveCountersAreNotEnough",
     [](ReadHookHost& host) {
       TwoThreads(host);
       host.SetStatContent(7, "7 (w) S 1 1 1 0 -1 4194368 12 0 3 0 5\n");
     },
     Nothing, kOnly8},
    {"EmptyFirstLine",
     [](ReadHookHost& host) {
       TwoThreads(host);
       host.SetStatContent(7, "\n" + StatLine(0));
     },
     [](ReadHookHost& host) { host.SetStatContent(7, "\n" + StatLine(100)); }, kOnly8},
    // The file is one record, whatever its lines: its counters follow its
    // last ')'.
    {"LinesAfterTheRecord",
     [](ReadHookHost& host) { host.SetStatContent(7, StatLine(0) + "garbage\n"); },
     [](ReadHookHost& host) { host.SetStatContent(7, StatLine(100) + "more garbage\n"); },
     {{7, 5000, 0}}},
    {"ASecondRecordAfterTheFirst",
     [](ReadHookHost& host) { host.SetStatContent(7, StatLine(900) + StatLine(0)); },
     [](ReadHookHost& host) { host.SetStatContent(7, StatLine(0) + StatLine(100)); },
     {{7, 5000, 0}}},
    {"FileVanishes", TwoThreads, [](ReadHookHost& host) { host.SetStatReadable(7, false); },
     kOnly8},
    {"FileUnreadableInTheFirstScan",
     [](ReadHookHost& host) {
       TwoThreads(host);
       host.SetStatReadable(7, false);
     },
     [](ReadHookHost& host) { host.SetStatReadable(7, true); }, kOnly8},
    // "." and ".." would read as thread 0, which has a stat file here.
    {"NamesNotStartingWithADigitAreSkipped",
     [](ReadHookHost& host) {
       host.SetThread(0);
       host.SetThread(7);
       host.SetThreadLoad(7, 1000);
       host.SetListing({"abc", "7", "-0"});
     },
     Nothing,
     {{7, 1000, 0}}},
    // The file changes after its first read; the second read's counters
    // must not replace the first ones.
    {"DuplicateKeepsItsFirstEntry",
     [](ReadHookHost& host) {
       host.SetThread(7);
       host.SetListing({"7", "7"});
       host.m_afterRead = [&host](const std::string&) { host.SetThreadTicks(7, 100, 0); };
     },
     [](ReadHookHost& host) { host.SetListing({"7"}); },
     {{7, 5000, 0}}},
    // The id is held as int: 4294967295 becomes -1, widened with its sign.
    {"IdWidenedWithItsSign",
     [](ReadHookHost& host) {
       host.SetThread(-1);
       host.SetThreadLoad(-1, 1000);
       host.SetListing({"4294967295"});
     },
     Nothing,
     {{-1, 1000, 0}}},
};

class SamplingTest : public ::testing::TestWithParam<SampleCase> {
 protected:
  ReadHookHost m_host;
};

TEST_P(SamplingTest, KeepsWhatWasMeasuredAndLeavesOutTheRest) {
  const SampleCase& c = GetParam();
  c.fnScript(m_host);
  m_host.SetOnSleep([this, &c](unsigned long) { c.fnBetween(m_host); });
  // Out of order on purpose: what the list held is neither sorted nor moved.
  std::list<CThreadCpuUsageInfo> lUsage{{kSentinel, 1, 2}, {-5, 3, 4}};
  EXPECT_TRUE(CSysInfo::GetCurrProcCpuUsageInfo(lUsage));
  m_host.SetOnSleep(nullptr);
  m_host.m_afterRead = nullptr;
  std::vector<Sample> lExpected = {{kSentinel, 1, 2}, {-5, 3, 4}};
  lExpected.insert(lExpected.end(), c.lExpected.begin(), c.lExpected.end());
  ASSERT_EQ(lUsage.size(), lExpected.size());
  auto it = lUsage.begin();
  for (const Sample& expected : lExpected) {
    SCOPED_TRACE("thread " + std::to_string(expected.nTid));
    EXPECT_EQ(it->m_nTid, expected.nTid);
    EXPECT_EQ(it->m_nCpuUsage, expected.nUsage);
    EXPECT_EQ(it->m_nSysCpuUsage, expected.nSysUsage);
    ++it;
  }
}

INSTANTIATE_TEST_SUITE_P(KernelFaults, SamplingTest, ::testing::ValuesIn(kSampleCases),
                         [](const auto& info) { return info.param.pszName; });

TEST(KernelFaults, OneCounterBeyond64BitsGivesAtMostFullLoad) {
  SimHost host;
  ScriptBoth(host);
  host.SetOnSleep([&](unsigned long) {
    host.SetStatContent(kFaulty, "20 (w) S 1 1 1 0 -1 4 12 0 3 0 99999999999999999999999 7");
  });
  std::list<CThreadCpuUsageInfo> lUsage;
  EXPECT_TRUE(CSysInfo::GetCurrProcCpuUsageInfo(lUsage));
  host.SetOnSleep(nullptr);
  ASSERT_EQ(lUsage.size(), 2u);
  EXPECT_LE(lUsage.back().m_nCpuUsage, 10000u);
  EXPECT_LE(lUsage.back().m_nSysCpuUsage, 10000u);
}

struct ClockCase {
  const char* pszName;
  bool bFrozen;               // sleeping does not advance the clock
  unsigned long nJumpTicks;   // added to the clock while the sampling sleeps
  bool bResult;               // of GetCurrProcCpuUsageInfo
  unsigned int nThreadUsage;  // of the steady thread
  unsigned int nProcUsage;    // of GetCurrCpuUsage
};

// A sampling sleeps 2000 ms: 200 ticks. The process's load of 5000 adds 100
// CPU ticks in that time, the steady thread's 3000 adds 60.
const ClockCase kClockCases[] = {
    {"advances normally", false, 0, true, kSteadyUsage, kProcessUsage},
    {"does not advance", true, 0, false, 0, 0},
    // The thread's value is capped; the process's is not.
    {"advances one tick", true, 1, true, 10000, 100 * 10000},
    {"jumps a day ahead", false, 24 * 3600 * 100, true, 0, 0},
    // Unsigned: 200 - 1000 ticks elapsed is nearly 2^64, so the values are 0.
    {"jumps ten seconds back", false, 0UL - 1000, true, 0, 0},
};

TEST(KernelFaults, ClockThatStallsOrJumps) {
  for (const ClockCase& c : kClockCases) {
    SCOPED_TRACE(c.pszName);
    SimHost host;
    host.SetThread(kSteady);
    host.SetThreadLoad(kSteady, kSteadyUsage);
    host.SetProcessLoad(kProcessUsage);
    host.SetClockFrozen(c.bFrozen);
    host.SetOnSleep([&](unsigned long) { host.AdvanceClockTicks(c.nJumpTicks); });
    std::list<CThreadCpuUsageInfo> lUsage = {{kSentinel, 1, 1}};
    EXPECT_EQ(CSysInfo::GetCurrProcCpuUsageInfo(lUsage), c.bResult);
    unsigned int nProcUsage = 1;
    CSysInfo::GetCurrCpuUsage(nProcUsage);
    host.SetOnSleep(nullptr);
    EXPECT_EQ(nProcUsage, c.nProcUsage);
    ASSERT_EQ(lUsage.size(), c.bResult ? 2u : 1u);
    EXPECT_EQ(lUsage.front().m_nTid, kSentinel);
    if (c.bResult) {
      EXPECT_EQ(lUsage.back().m_nTid, kSteady);
      EXPECT_EQ(lUsage.back().m_nCpuUsage, c.nThreadUsage);
    }
  }
}

// The table full of the lowest 100 of 3000 threads; then all of them vanish.
// The loop keeps the entries until the collection of pass 16, and a report
// then finds no thread to sample.
TEST(KernelFaults, ThousandsOfThreadsVanishAtOnce) {
  SimHost host;
  testhost::SentCapture sent;
  host.SetProcessLoad(kProcessUsage);
  for (long nTid = 1000; nTid < 4000; ++nTid) {
    host.SetThread(nTid);
    host.SetThreadLoad(nTid, 200);
  }
  testhost::RunningModule running(host);
  ASSERT_TRUE(running.Started());
  SysWatchPrivPeer::Table& table = SysWatchPrivPeer::TableOf(running.Worker());
  ASSERT_EQ(table.size(), 100u);
  EXPECT_EQ(table.begin()->first, 1000);
  EXPECT_EQ(table.rbegin()->first, 1099);

  host.SetListing({});
  running.Gate().Steps(14);  // to the end of pass 15
  EXPECT_EQ(table.size(), 100u);
  running.Gate().Step();
  EXPECT_TRUE(table.empty());
  ASSERT_TRUE(GetMsgTransmitInstance()->DeliverMsg("T_MSG_SYS_INFO", R"({"op":"thread_info"})"));
  ASSERT_EQ(sent.Sent().size(), 1u);
  EXPECT_EQ(sent.Sent()[0].strBody, R"({"op":"thread_info","payload":[]})");
}

}  // namespace
