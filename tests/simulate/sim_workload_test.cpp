// The workload that `simulate` models: what each thread's CPU time becomes
// over virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "host/QelUtil.h"
#include "syswatch-host/simulate/SimWorkload.h"

namespace {

using swhost::CReplayDemand;
using swhost::CScheduleDemand;
using swhost::CSimWorkload;

constexpr uint64_t kSecond = 1000000;
// The rules alone, without what a real sleep and wake-up add.
constexpr swhost::WakeCost kNoWake{0, 0, 0};

// The host's sleep ratio for one test, then 1 again.
class RatioFixture : public ::testing::Test {
 protected:
  void TearDown() override { qel::CThreadUtil::SetSleepRatio(1); }
};

swhost::WorkloadShape Shape(unsigned int nIdle = 4, unsigned int nBusy = 0,
                            unsigned int nLoad = 50) {
  return {nIdle, nBusy, nLoad, {}};
}

using ThrottleRule = RatioFixture;

TEST_F(ThrottleRule, WorksOneSliceThenSleepsRatioMinusOne) {
  struct Case {
    unsigned int nPercent, nRatio;
    uint64_t nCpuUs;  // over 2 s
  };
  const Case kCases[] = {
      {100, 1, 2000000}, {100, 5, 400000}, {100, 8, 250000}, {50, 1, 1000000},
      {50, 8, 125000},   {1, 1, 20000},    {0, 8, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.nPercent) + " % at ratio " + std::to_string(c.nRatio));
    qel::CThreadUtil::SetSleepRatio(c.nRatio);
    CScheduleDemand demand({{c.nPercent, 0}});
    CSimWorkload workload(Shape(), demand, {0, 60, 1}, kNoWake);
    workload.AdvanceTo(2 * kSecond);
    EXPECT_EQ(workload.ThrottledCpuUs(), c.nCpuUs);
    EXPECT_EQ(workload.ThrottledDemandUs(), 2 * kSecond * c.nPercent / 100);
    EXPECT_EQ(workload.ProcessCpuUs(), c.nCpuUs);
  }
}

TEST_F(ThrottleRule, ARatioSetMidwayCountsFromTheNextCycle) {
  CScheduleDemand demand({{100, 0}});
  CSimWorkload workload(Shape(), demand, {0, 60, 1}, kNoWake);
  workload.AdvanceTo(kSecond + 5000);  // half a slice into a cycle at ratio 1
  qel::CThreadUtil::SetSleepRatio(8);
  workload.AdvanceTo(2 * kSecond);
  // The started slice is worked to its end; then 13 cycles of 80 ms begin in
  // the 990 ms left, each with one working slice.
  EXPECT_EQ(workload.ThrottledCpuUs(), kSecond + 10000 + 13 * 10000);
}

TEST_F(ThrottleRule, EachSleepCostsItsWakeUp) {
  // Each cycle that sleeps: its work, then the wake cost's CPU time (the
  // last of it system time), and a cycle longer by its lateness. A thread
  // that never sleeps pays nothing.
  const swhost::WakeCost wake{45, 15, 260};
  struct Case {
    unsigned int nPercent, nRatio;
    uint64_t nUs;  // 100 cycles
    uint64_t nCpuUs, nSysUs;
  };
  const Case kCases[] = {
      {1, 8, 100 * 80260, 100 * 145, 100 * 15},
      {1, 1, 100 * 10260, 100 * 145, 100 * 15},
      {100, 5, 100 * 50260, 100 * 10045, 100 * 15},
      {100, 1, 100 * 10000, 100 * 10000, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.nPercent) + " % at ratio " + std::to_string(c.nRatio));
    qel::CThreadUtil::SetSleepRatio(c.nRatio);
    CScheduleDemand demand({{c.nPercent, 0}});
    CSimWorkload workload(Shape(), demand, {0, 60, 1}, wake);
    workload.AdvanceTo(c.nUs);
    EXPECT_EQ(workload.ThrottledCpuUs(), c.nCpuUs);
    EXPECT_EQ(workload.ThrottledSysUs(), c.nSysUs);
    // Ticks as the kernel counts them: user and system time each truncated.
    EXPECT_EQ(swhost::KernelTicks(workload.ThrottledCpuUs(), workload.ThrottledSysUs()),
              (c.nCpuUs - c.nSysUs) / 10000 + c.nSysUs / 10000);
  }
  // A busy thread at 50 %: cycles of 10.26 ms, each 5.045 ms of CPU.
  CScheduleDemand idle({{0, 0}});
  CSimWorkload workload(Shape(0, 1, 50), idle, {0, 60, 1}, wake);
  workload.AdvanceTo(100 * 10260);
  EXPECT_EQ(workload.ProcessCpuUs(), 100 * 5045u);
  EXPECT_EQ(workload.ProcessSysUs(), 100 * 15u);
  EXPECT_EQ(swhost::KernelTicks(19999, 10000), 1u);
  EXPECT_EQ(swhost::KernelTicks(20000, 10000), 2u);
}

TEST(SimWorkload, PhasesOfZeroAreSleptThrough) {
  CScheduleDemand demand({{100, 1}, {0, 2}});
  CSimWorkload workload(Shape(), demand, {0, 60, 1}, kNoWake);
  workload.AdvanceTo(2500000);
  EXPECT_EQ(workload.ThrottledDemandLoad(), 0u);
  workload.AdvanceTo(6 * kSecond);  // two periods
  EXPECT_EQ(workload.ThrottledCpuUs(), 2 * kSecond);
  EXPECT_EQ(workload.ThrottledDemandUs(), 2 * kSecond);
}

TEST(SimWorkload, BusyThreadsAddToTheProcess) {
  CScheduleDemand demand({{0, 0}});
  CSimWorkload workload(Shape(2, 3, 30), demand, {0, 60, 1}, kNoWake);
  workload.AdvanceTo(10 * kSecond);
  EXPECT_EQ(workload.ProcessCpuUs(), 3 * 3 * kSecond);
  // The process's threads as `run` starts them: itself, the signals'
  // thread, the throttled thread, the busy, the idle, the module's and the
  // sampler.
  std::vector<std::string> lNames;
  for (const swhost::SimThread& thread : workload.Threads()) lNames.push_back(thread.strName);
  EXPECT_EQ(lNames,
            (std::vector<std::string>{"syswatch-host", "Signals", "Throttled", "Busy-1", "Busy-2",
                                      "Busy-3", "Idle-1", "Idle-2", "SysWatch", "Poller"}));
}

// With a cap of cores, the working threads share them as a fair scheduler
// would: those that ask for less than an equal part get all of it, the
// others an equal part of what is left; without a cap, or under it, each
// gets what it asks for.
TEST_F(ThrottleRule, ThreadsShareTheCoresTheyHave) {
  struct Case {
    unsigned int nBusy, nBusyLoad, nThrottledPercent, nRatio, nCpus;
    uint64_t nBusyCpuUs, nThrottledCpuUs;  // each, over 10 s
  };
  const Case kCases[] = {
      {12, 50, 0, 1, 0, 5 * kSecond, 0},       // no cap: 600 %
      {12, 50, 0, 1, 2, 10 * kSecond / 6, 0},  // 200 % in twelve
      {12, 50, 100, 1, 2, 10 * kSecond * 2 / 13, 10 * kSecond * 2 / 13},
      {3, 50, 100, 8, 2, 5 * kSecond, 1250000},                 // 162.5 %: under the cap
      {3, 100, 100, 8, 2, 10 * kSecond * 625 / 1000, 1250000},  // the thread at 12.5 % first
      {1, 100, 100, 1, 1, 5 * kSecond, 5 * kSecond},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.nBusy) + " x " + std::to_string(c.nBusyLoad) + " %, " +
                 std::to_string(c.nThrottledPercent) + " % at ratio " + std::to_string(c.nRatio) +
                 " on " + std::to_string(c.nCpus));
    qel::CThreadUtil::SetSleepRatio(c.nRatio);
    CScheduleDemand demand({{c.nThrottledPercent, 0}});
    swhost::WorkloadShape shape = Shape(0, c.nBusy, c.nBusyLoad);
    shape.nCpus = c.nCpus;
    CSimWorkload workload(shape, demand, {0, 60, 1}, kNoWake);
    workload.AdvanceTo(10 * kSecond);
    EXPECT_NEAR(static_cast<double>(workload.ThrottledCpuUs()),
                static_cast<double>(c.nThrottledCpuUs), 10000);
    const uint64_t nBusyUs = workload.ProcessCpuUs() - workload.ThrottledCpuUs();
    EXPECT_NEAR(static_cast<double>(nBusyUs) / c.nBusy, static_cast<double>(c.nBusyCpuUs), 10000);
  }
}

// Thread ids ascend in the order `run` starts the threads, by default the
// throttled thread first and with --idle-first the idle ones first; each id
// carries its name and its own CPU time.
TEST(SimWorkload, ThreadsNumberedInTheOrderRunStartsThem) {
  struct Case {
    bool bIdleFirst;
    double dChurn;
    std::vector<std::string> lNames;  // from kFirstTid on
  };
  const Case kCases[] = {
      {false,
       0,
       {"syswatch-host", "Signals", "Throttled", "Busy-1", "Idle-1", "Idle-2", "SysWatch",
        "Poller"}},
      {true,
       0,
       {"syswatch-host", "Signals", "Idle-1", "Idle-2", "Busy-1", "Throttled", "SysWatch",
        "Poller"}},
      {true,
       6000,
       {"syswatch-host", "Signals", "Idle-1", "Idle-2", "Busy-1", "Throttled", "Churner",
        "SysWatch", "Poller", "Churn"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.lNames.size());
    CScheduleDemand demand({{100, 0}});
    swhost::WorkloadShape shape = Shape(2, 1, 30);
    shape.bIdleFirst = c.bIdleFirst;
    CSimWorkload workload(shape, demand, {c.dChurn, 600, 1}, kNoWake);
    workload.SetWatcherCpuUs(7000);
    workload.AdvanceTo(kSecond);
    const std::vector<swhost::SimThread> lThreads = workload.Threads();
    ASSERT_GE(lThreads.size(), c.lNames.size());
    for (size_t i = 0; i < c.lNames.size(); ++i) {
      const swhost::SimThread& thread = lThreads[i];
      SCOPED_TRACE(c.lNames[i]);
      EXPECT_EQ(thread.strName, c.lNames[i]);
      EXPECT_EQ(thread.nTid, CSimWorkload::kFirstTid + static_cast<long>(i));
      EXPECT_EQ(workload.ThreadName(thread.nTid), c.lNames[i]);
      const uint64_t nCpuUs = c.lNames[i] == "Throttled"  ? kSecond
                              : c.lNames[i] == "Busy-1"   ? 3 * kSecond / 10
                              : c.lNames[i] == "SysWatch" ? 7000
                                                          : 0;
      EXPECT_EQ(thread.nCpuUs, nCpuUs);
      if (c.lNames[i] == "Throttled") {
        EXPECT_EQ(workload.ThrottledTid(), thread.nTid);
      }
    }
  }
}

// A periodic thread counts its whole cycles at once: the same user and
// system time as one counted cycle by cycle, at every point, whether the
// points fall inside a cycle, on its end, or many cycles apart.
TEST(CycleThread, PeriodicCountsAsCycleByCycle) {
  struct Case {
    uint64_t nBusyUs, nLengthUs;
  };
  const Case kCases[] = {{3700, 10000}, {10000, 10000}, {0, 10000}, {1, 3}};
  const uint64_t kSteps[] = {1, 9999, 10000, 10261, 523777, 3 * kSecond, 7, 20520};
  for (const Case& c : kCases) {
    auto cycle = [c](uint64_t, uint64_t& nBusyUs, uint64_t& nLengthUs) {
      nBusyUs = c.nBusyUs;
      nLengthUs = c.nLengthUs;
    };
    swhost::CCycleThread byCycle(cycle, swhost::kMeasuredWakeCost);
    swhost::CCycleThread periodic(cycle, swhost::kMeasuredWakeCost, true);
    uint64_t nUs = 0;
    for (uint64_t nStepUs : kSteps) {
      nUs += nStepUs;
      byCycle.AdvanceTo(nUs);
      periodic.AdvanceTo(nUs);
      ASSERT_EQ(periodic.CpuUs(), byCycle.CpuUs())
          << c.nBusyUs << "/" << c.nLengthUs << " at " << nUs;
      ASSERT_EQ(periodic.SysUs(), byCycle.SysUs())
          << c.nBusyUs << "/" << c.nLengthUs << " at " << nUs;
    }
  }
}

TEST(SimWorkload, ReplayStepsHoldUntilTheNextRow) {
  CReplayDemand demand({{kSecond, 5000}, {3 * kSecond, 0}});
  uint64_t nNext = 0;
  EXPECT_EQ(demand.At(0, nNext), 5000u);  // the first row's demand holds before it
  EXPECT_EQ(nNext, kSecond);
  EXPECT_EQ(demand.At(2999999, nNext), 5000u);
  EXPECT_EQ(nNext, 3 * kSecond);
  EXPECT_EQ(demand.At(3 * kSecond, nNext), 0u);
  EXPECT_EQ(nNext, swhost::kNever);
}

// The churning threads alive at each minute.
std::vector<std::set<long>> Churners(uint64_t nSeed) {
  CScheduleDemand demand({{0, 0}});
  CSimWorkload workload(Shape(0), demand, {60, 30, nSeed});
  std::vector<std::set<long>> lMinutes;
  for (uint64_t nMinute = 1; nMinute <= 20; ++nMinute) {
    workload.AdvanceTo(nMinute * 60 * kSecond);
    std::set<long> setTids;
    for (const swhost::SimThread& thread : workload.Threads())
      if (thread.strName == "Churn") setTids.insert(thread.nTid);
    lMinutes.push_back(setTids);
  }
  return lMinutes;
}

TEST(SimWorkload, ChurnComesFromTheSeed) {
  const std::vector<std::set<long>> lSeven = Churners(7);
  EXPECT_EQ(lSeven, Churners(7));
  EXPECT_NE(lSeven, Churners(8));
  // 60 a minute living 30 s on average: about 30 alive; none lives 61 s.
  for (size_t i = 0; i < lSeven.size(); ++i) {
    EXPECT_GT(lSeven[i].size(), 10u) << "minute " << i + 1;
    EXPECT_LT(lSeven[i].size(), 60u) << "minute " << i + 1;
    if (i > 0) {
      for (long nTid : lSeven[i]) EXPECT_GT(nTid, *lSeven[i - 1].begin());
    }
  }
}

// What the machine leaves to chance: without a draw, the one path of a
// single run; with one, the same for a seed and another for another seed,
// the working threads' start and wake-ups moved but never the workload's
// own draws (the churn).
struct Observed {
  std::vector<uint64_t> vecThrottledUs, vecBusyUs;  // every 100 ms
  std::vector<std::set<long>> vecChurners;          // every 10 s
  bool operator==(const Observed& other) const {
    return vecThrottledUs == other.vecThrottledUs && vecBusyUs == other.vecBusyUs &&
           vecChurners == other.vecChurners;
  }
};

Observed Observe(swhost::CMachineChances* pChances) {
  qel::CThreadUtil::SetSleepRatio(8);
  CScheduleDemand demand({{23, 0}});
  CSimWorkload workload(Shape(0, 1, 3), demand, {60, 30, 7}, swhost::kMeasuredWakeCost, pChances);
  Observed seen;
  for (uint64_t nUs = 100000; nUs <= 60 * kSecond; nUs += 100000) {
    workload.AdvanceTo(nUs);
    seen.vecThrottledUs.push_back(workload.ThrottledCpuUs());
    seen.vecBusyUs.push_back(workload.ProcessCpuUs() - workload.ThrottledCpuUs());
    if (nUs % (10 * kSecond) != 0) continue;
    std::set<long> setTids;
    for (const swhost::SimThread& thread : workload.Threads())
      if (thread.strName == "Churn") setTids.insert(thread.nTid);
    seen.vecChurners.push_back(setTids);
  }
  qel::CThreadUtil::SetSleepRatio(1);
  return seen;
}

TEST(MachineChances, DrawnPerSeedAroundTheOnePath) {
  swhost::CMachineChances none;
  const Observed onePath = Observe(nullptr);
  EXPECT_EQ(Observe(&none), onePath);
  swhost::CMachineChances seven(7), sevenAgain(7), eight(8);
  const Observed drawn = Observe(&seven);
  EXPECT_EQ(Observe(&sevenAgain), drawn);
  const Observed other = Observe(&eight);
  EXPECT_FALSE(other == drawn);
  for (const Observed* pSeen : {&drawn, &other}) {
    EXPECT_EQ(pSeen->vecChurners, onePath.vecChurners);
    EXPECT_NE(pSeen->vecThrottledUs, onePath.vecThrottledUs);
    EXPECT_NE(pSeen->vecBusyUs, onePath.vecBusyUs);
    // Wake-ups as late as the one path's or later, up to the most loaded
    // machine's: at ratio 8 cycles of 80.26 ms, or up to 86.5 ms; a busy
    // thread's at their mean, its start moved by under one cycle.
    const double dOnePath = static_cast<double>(onePath.vecThrottledUs.back());
    EXPECT_LE(pSeen->vecThrottledUs.back(), onePath.vecThrottledUs.back() + 2345);
    EXPECT_GE(static_cast<double>(pSeen->vecThrottledUs.back()), dOnePath * 80.26 / 86.5);
    EXPECT_NEAR(static_cast<double>(pSeen->vecBusyUs.back()),
                static_cast<double>(onePath.vecBusyUs.back()), 345);
  }
}

TEST(MachineChances, DrawsWithinTheirBounds) {
  swhost::CMachineChances none;
  EXPECT_EQ(none.TickPhaseUs(), 0u);
  EXPECT_EQ(none.StartOffsetUs(), 0u);
  EXPECT_EQ(none.LateUs(260), 260u);
  EXPECT_EQ(none.ModuleLateUs(260), 0u);
  // Each run's wake-ups late by its own mean, from the quiet machine's to
  // kMostLateScale times that.
  constexpr uint64_t kMeanUs = 260;
  const double dMostUs = kMeanUs * swhost::kMostLateScale;
  std::vector<double> vecMeans;
  for (unsigned long nRun = 2; nRun < 22; ++nRun) {
    swhost::CMachineChances chances(swhost::RunSeed(1, nRun));
    uint64_t nLateSum = 0, nPhaseMax = 0, nOffsetMax = 0, nLateMax = 0;
    constexpr int kDraws = 10000;
    for (int i = 0; i < kDraws; ++i) {
      nPhaseMax = std::max(nPhaseMax, chances.TickPhaseUs());
      nOffsetMax = std::max(nOffsetMax, chances.StartOffsetUs());
      const uint64_t nLateUs = chances.LateUs(kMeanUs);
      nLateMax = std::max(nLateMax, nLateUs);
      nLateSum += nLateUs;
    }
    EXPECT_LT(nPhaseMax, 10000u);
    EXPECT_GT(nPhaseMax, 9900u);
    EXPECT_LT(nOffsetMax, 10000u);
    EXPECT_GT(nOffsetMax, 9900u);
    EXPECT_LE(static_cast<double>(nLateMax), 2 * dMostUs + 1);
    const double dMean = static_cast<double>(nLateSum) / kDraws;
    EXPECT_GE(dMean, kMeanUs * 0.97);
    EXPECT_LE(dMean, dMostUs * 1.03);
    vecMeans.push_back(dMean);
  }
  EXPECT_LT(*std::min_element(vecMeans.begin(), vecMeans.end()), 2 * kMeanUs);
  EXPECT_GT(*std::max_element(vecMeans.begin(), vecMeans.end()), 8 * kMeanUs);
  EXPECT_NE(swhost::RunSeed(1, 2), swhost::RunSeed(1, 3));
  EXPECT_NE(swhost::RunSeed(1, 2), swhost::RunSeed(2, 2));
}

}  // namespace

TEST(Schedule, MeanDemandOverASpan) {
  // A trace row's demand: what the schedule asked for over its second.
  const std::vector<hostsvc::LoadPhase> lSquare{{100, 15}, {0, 15}};
  struct Case {
    double dFrom, dTo;
    unsigned int nMean;
  } cases[] = {
      {14, 15, 10000},                    // the last second of the phase of 100 %
      {15, 16, 0},                        // the first of the phase of 0 %
      {14.5, 15.5, 5000},                 // half of each
      {29.75, 30.75, 7500},               // the schedule repeats
      {10, 40, 5000},       {15, 15, 0},  // no span: the demand at its start
      {14, 14, 10000},
  };
  for (const Case& c : cases)
    EXPECT_EQ(hostsvc::MeanScheduledDemand(lSquare, c.dFrom, c.dTo), c.nMean)
        << c.dFrom << " to " << c.dTo;
  EXPECT_EQ(hostsvc::MeanScheduledDemand({{37, 0}}, 3, 4), 3700u);
}
