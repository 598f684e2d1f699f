// CSysInfo's sampling on the simulated host: the usage arithmetic from
// scripted counters and clock. What each scan of the task directory takes in
// or leaves out is one table, with the kernel's faults
// (reliability/kernel_faults_test.cpp).
#include <gtest/gtest.h>

#include <list>
#include <string>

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

}  // namespace
