// CSysInfo's sampling on the simulated host: the usage arithmetic from
// scripted counters and clock, and what each scan of the task directory
// takes in or leaves out.
#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <string>
#include <vector>

#include "simhost/SimHost.h"
#include "sysinfo/SysInfo.h"

namespace {

using simhost::SimHost;

constexpr unsigned long kTid = 7;

// --- arithmetic ---------------------------------------------------------

// Counters at the first and the second reading, and the clock ticks that
// pass between them.
struct ArithmeticCase {
  const char* pszName;
  unsigned long nUtime1, nStime1, nUtime2, nStime2;
  unsigned long nElapsed;
  unsigned int nProcess;  // GetCurrCpuUsage, from utime + stime as process ticks
  bool bThreadResult;     // GetCurrProcCpuUsageInfo's result
  unsigned int nThreadTotal, nThreadSys;
};

void PrintTo(const ArithmeticCase& c, std::ostream* os) { *os << c.pszName; }

const ArithmeticCase kArithmetic[] = {
    {"Exact", 0, 0, 100, 50, 200, 7500, true, 7500, 2500},
    {"TruncatingDivision", 0, 0, 1, 0, 3, 3333, true, 3333, 0},
    {"FullCpuIsNotCapped", 0, 0, 150, 50, 200, 10000, true, 10000, 2500},
    {"ThreadCappedProcessNot", 0, 0, 150, 60, 200, 10500, true, 10000, 3000},
    {"FourCpus", 0, 0, 500, 300, 200, 40000, true, 10000, 10000},
    // 10001 by the formula: one above the cap.
    {"OneAboveTheCap", 0, 0, 10001, 0, 10000, 10001, true, 10000, 0},
    // The id now names another thread: the difference wraps modulo 2^64.
    {"CountersWentDown", 100, 60, 50, 10, 200, 2061579302, true, 10000, 10000},
    // Wrapped, then truncated to 32 bits below the cap, so not capped.
    {"WentDownTruncatedBelowCap", 429496, 0, 0, 0, 1, 7296, true, 7296, 0},
    {"QuotientAbove32Bits", 0, 0, 4294972296, 0, 10000, 5000, true, 5000, 0},
    {"ProductWrapsModulo2To64", 0, 0, 4611686018427387904, 0, 1, 0, true, 0, 0},
    {"ClockDidNotAdvance", 0, 0, 100, 50, 0, 0, false, 0, 0},
};

// The clock only moves as the case says: by nElapsed ticks during the sleep
// between the two readings, when the second counters are put in place too.
class ArithmeticTest : public ::testing::TestWithParam<ArithmeticCase> {
 protected:
  void SetUp() override {
    const ArithmeticCase& c = GetParam();
    m_host.SetClockFrozen(true);
    m_host.SetProcessTicks(c.nUtime1 + c.nStime1);
    m_host.SetThread(kTid, c.nUtime1, c.nStime1);
    m_host.SetOnSleep([this, c](unsigned long) {
      m_host.SetProcessTicks(c.nUtime2 + c.nStime2);
      m_host.SetThreadTicks(kTid, c.nUtime2, c.nStime2);
      m_host.AdvanceClockTicks(c.nElapsed);
    });
  }

  SimHost m_host;
};

TEST_P(ArithmeticTest, ProcessUsage) {
  unsigned int nUsage = 12345;
  CSysInfo::GetCurrCpuUsage(nUsage);
  EXPECT_EQ(nUsage, GetParam().nProcess);
  EXPECT_EQ(m_host.SleepCount(), 1u);
}

TEST_P(ArithmeticTest, ThreadUsage) {
  const ArithmeticCase& c = GetParam();
  std::list<CThreadCpuUsageInfo> lUsage{{42, 1, 2}};
  EXPECT_EQ(CSysInfo::GetCurrProcCpuUsageInfo(lUsage), c.bThreadResult);
  EXPECT_EQ(m_host.SleepCount(), 1u);
  ASSERT_EQ(lUsage.size(), c.bThreadResult ? 2u : 1u);
  EXPECT_EQ(lUsage.front().m_nTid, 42);
  EXPECT_EQ(lUsage.front().m_nCpuUsage, 1u);
  EXPECT_EQ(lUsage.front().m_nSysCpuUsage, 2u);
  if (!c.bThreadResult) return;
  EXPECT_EQ(lUsage.back().m_nTid, static_cast<long>(kTid));
  EXPECT_EQ(lUsage.back().m_nCpuUsage, c.nThreadTotal);
  EXPECT_EQ(lUsage.back().m_nSysCpuUsage, c.nThreadSys);
}

INSTANTIATE_TEST_SUITE_P(Sampling, ArithmeticTest, ::testing::ValuesIn(kArithmetic),
                         [](const auto& info) { return info.param.pszName; });

// --- scans --------------------------------------------------------------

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

struct Sample {
  long nTid;
  unsigned int nTotal, nSys;
};

// The script of the first scan, its change before the second, and the
// samples expected after the two records that the list held. A load that is
// a multiple of 50 reads back as that exact usage.
struct ScanCase {
  const char* pszName;
  std::function<void(ReadHookHost&)> before;
  std::function<void(ReadHookHost&)> between;
  std::vector<Sample> lExpected;
};

void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.pszName; }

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

const ScanCase kScans[] = {
    {"AscendingWhateverTheListingOrder",
     [](ReadHookHost& host) {
       for (long nTid : {100, 99, 5}) {
         host.SetThread(nTid);
         host.SetThreadLoad(nTid, static_cast<unsigned int>(nTid) * 50, 50);
       }
     },
     Nothing,
     {{5, 300, 50}, {99, 5000, 50}, {100, 5050, 50}}},
    {"NameWithSpaces",
     [](ReadHookHost& host) {
       host.SetThread(7, 0, 0, "a b c");
       host.SetThreadLoad(7, 500, 100);
     },
     Nothing,
     {{7, 600, 100}}},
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
    {"EmptyFile",
     [](ReadHookHost& host) {
       TwoThreads(host);
       host.SetStatContent(7, "");
     },
     Nothing, kOnly8},
    {"OnlyTheFirstLineCounts",
     [](ReadHookHost& host) { host.SetStatContent(7, StatLine(0) + "garbage\n"); },
     [](ReadHookHost& host) { host.SetStatContent(7, StatLine(100) + StatLine(900)); },
     {{7, 5000, 0}}},
    {"FileVanishes", TwoThreads, [](ReadHookHost& host) { host.SetStatReadable(7, false); },
     kOnly8},
    {"FileUnreadableInTheFirstScan",
     [](ReadHookHost& host) {
       TwoThreads(host);
       host.SetStatReadable(7, false);
     },
     [](ReadHookHost& host) { host.SetStatReadable(7, true); }, kOnly8},
    {"ThreadEndsBetweenScans", TwoThreads, [](ReadHookHost& host) { host.RemoveThread(7); },
     kOnly8},
    {"ThreadStartsBetweenScans",
     [](ReadHookHost& host) {
       host.SetThread(8);
       host.SetThreadLoad(8, 2000);
     },
     [](ReadHookHost& host) { host.SetThread(7); }, kOnly8},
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
    {"DirectoryCannotBeOpened",
     [](ReadHookHost& host) {
       TwoThreads(host);
       host.SetTaskDirOpenable(false);
     },
     Nothing,
     {}},
    {"DirectoryCannotBeOpenedInTheSecondScan",
     TwoThreads,
     [](ReadHookHost& host) { host.SetTaskDirOpenable(false); },
     {}},
};

class ScanTest : public ::testing::TestWithParam<ScanCase> {
 protected:
  ReadHookHost m_host;
};

TEST_P(ScanTest, AppendsTheThreadsOfBothScans) {
  const ScanCase& c = GetParam();
  c.before(m_host);
  m_host.SetOnSleep([this, &c](unsigned long) { c.between(m_host); });
  // Out of order on purpose: what the list held is neither sorted nor moved.
  std::list<CThreadCpuUsageInfo> lUsage{{999999, 1, 2}, {-5, 3, 4}};
  EXPECT_TRUE(CSysInfo::GetCurrProcCpuUsageInfo(lUsage));
  m_host.m_afterRead = nullptr;
  std::vector<Sample> lExpected = {{999999, 1, 2}, {-5, 3, 4}};
  lExpected.insert(lExpected.end(), c.lExpected.begin(), c.lExpected.end());
  ASSERT_EQ(lUsage.size(), lExpected.size());
  auto it = lUsage.begin();
  for (const Sample& expected : lExpected) {
    SCOPED_TRACE("thread " + std::to_string(expected.nTid));
    EXPECT_EQ(it->m_nTid, expected.nTid);
    EXPECT_EQ(it->m_nCpuUsage, expected.nTotal);
    EXPECT_EQ(it->m_nSysCpuUsage, expected.nSys);
    ++it;
  }
}

INSTANTIATE_TEST_SUITE_P(Sampling, ScanTest, ::testing::ValuesIn(kScans),
                         [](const auto& info) { return info.param.pszName; });

}  // namespace
