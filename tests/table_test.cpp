// The thread table as the real loop keeps it, pass by pass, on a simulated
// host whose usages are exact: the load window, hits, admission, the busy
// threshold, the emptying after a calm spell and the collection.
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <set>
#include <vector>

#include "hostsvc/Throttle.h"
#include "tests/WatchLoop.h"

namespace {

using Peer = SysWatchPrivPeer;

constexpr unsigned long kMeasureMs = 2000;
constexpr unsigned long kTicksPerMeasure = 10000;

// Each 2000 ms measurement spans 10000 clock ticks, so a counter that gains
// u ticks in it reads as usage u; a load of 50 * u does that.
class MeasureHost : public simhost::SimHost {
 public:
  void SleepMs(unsigned long nMs) override {
    if (nMs == kMeasureMs) AdvanceClockTicks(kTicksPerMeasure - nMs / 10);
    SimHost::SleepMs(nMs);
  }
  // From the next pass on.
  void SetUsage(long nTid, unsigned int nUsage, unsigned int nSys = 0) {
    SetThreadLoad(nTid, 50 * (nUsage - nSys), 50 * nSys);
  }
  void SetProcessUsage(unsigned int nUsage) { SetProcessLoad(50 * nUsage); }
};

constexpr unsigned int kBusy = 300;
constexpr unsigned int kCalm = 0;

class TableTest : public ::testing::Test {
 protected:
  CModuleSysWatchPriv& Worker() { return m_loop.Worker(); }
  Peer::Table& Table() { return m_loop.Table(); }
  // An entry as if sampled once at tick nTick.
  void AddEntry(long nTid, int nTick) {
    Table()[nTid] = testhost::Entry().Load(500).Samples(1).Tick(nTick).Window(1, 500);
  }

  MeasureHost m_host;
  WatchLoop m_loop{m_host};
};

// --- window and hits ----------------------------------------------------

struct SampleUsage {
  unsigned int nUsage, nSys;
};

struct WindowCase {
  const char* pszName;
  std::vector<SampleUsage> lSamples;  // one per busy pass
  ThreadWatchInfo expected;           // m_nLastTick: the number of passes
};

void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.pszName; }

const WindowCase kWindows[] = {
    {"FirstSample100IsAHit",
     {{100, 0}},
     testhost::Entry().Hits(1).Load(100).Samples(1).Tick(1).Window(1, 100)},
    {"FirstSample99IsNot", {{99, 0}}, testhost::Entry().Load(99).Samples(1).Tick(1).Window(1, 99)},
    {"FiveSamplesFillTheWindow",
     {{10, 0}, {20, 0}, {30, 0}, {40, 0}, {50, 0}},
     testhost::Entry().Load(150).Samples(5).Tick(5).Window(5, 150)},
    {"SixthSampleOpensTheNextWindow",
     {{10, 0}, {20, 0}, {30, 0}, {40, 0}, {50, 0}, {60, 0}},
     testhost::Entry().Load(210).Samples(6).Tick(6).Window(1, 60)},
    {"EleventhSampleOpensTheThirdWindow",
     {{100, 0},
      {200, 0},
      {300, 0},
      {400, 0},
      {500, 0},
      {99, 0},
      {99, 0},
      {99, 0},
      {99, 0},
      {99, 0},
      {7, 0}},
     testhost::Entry().Hits(5).Load(2002).Samples(11).Tick(11).Window(1, 7)},
    {"SystemModeSums",
     {{300, 100}, {50, 50}, {1000, 0}},
     testhost::Entry().Hits(2).Load(1350, 150).Samples(3).Tick(3).Window(3, 1350)},
};

class WindowTest : public TableTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(WindowTest, BusyPassesFoldTheSamplesIn) {
  const WindowCase& c = GetParam();
  m_host.SetProcessUsage(kBusy);
  m_host.SetThread(7);
  for (const SampleUsage& sample : c.lSamples) {
    m_host.SetUsage(7, sample.nUsage, sample.nSys);
    m_loop.RunPasses(1);
  }
  ASSERT_EQ(Table().size(), 1u);
  const ThreadWatchInfo& info = Table()[7];
  EXPECT_EQ(info.m_nHitCnt, c.expected.m_nHitCnt);
  EXPECT_EQ(info.m_nTotLoad, c.expected.m_nTotLoad);
  EXPECT_EQ(info.m_nTotSysLoad, c.expected.m_nTotSysLoad);
  EXPECT_EQ(info.m_nStatCnt, c.expected.m_nStatCnt);
  EXPECT_EQ(info.m_nLastTick, c.expected.m_nLastTick);
  EXPECT_EQ(info.m_nWinCnt, c.expected.m_nWinCnt);
  EXPECT_EQ(info.m_nWinLoad, c.expected.m_nWinLoad);
}

INSTANTIATE_TEST_SUITE_P(Table, WindowTest, ::testing::ValuesIn(kWindows),
                         [](const auto& info) { return info.param.pszName; });

// --- admission ----------------------------------------------------------

// 99 entries; then a pass sees three new threads, 100 to 102, between known
// ones: the first new one fills the table, and the known threads after the
// skipped ones are still updated.
TEST_F(TableTest, NinetyNineEntriesAdmitOneMoreAndKeepUpdating) {
  std::vector<long> lKnown;
  for (long nTid = 10; nTid < 60; ++nTid) lKnown.push_back(nTid);
  for (long nTid = 200; nTid < 249; ++nTid) lKnown.push_back(nTid);
  for (long nTid : lKnown) m_host.SetUsage(nTid, 200);
  m_host.SetProcessUsage(kBusy);
  m_loop.RunPasses(1);
  ASSERT_EQ(Table().size(), 99u);

  for (long nTid : {102, 101, 100}) m_host.SetUsage(nTid, 300);
  m_loop.RunPasses(1);
  EXPECT_EQ(Table().size(), 100u);
  EXPECT_EQ(Table().count(100), 1u);
  EXPECT_EQ(Table().count(101), 0u);
  EXPECT_EQ(Table().count(102), 0u);
  for (long nTid : lKnown) {
    SCOPED_TRACE("thread " + std::to_string(nTid));
    EXPECT_EQ(Table()[nTid].m_nStatCnt, 2u);
    EXPECT_EQ(Table()[nTid].m_nLastTick, 2);
  }
}

// --- room at the cap ----------------------------------------------------

// A full table holds threads 300 to 399; newcomers come from 500 on.
constexpr long kFirstFull = 300;
constexpr long kFullEnd = kFirstFull + 100;
constexpr long kThrottled = 600;

ThreadWatchInfo Idle(long) { return testhost::Entry().Samples(3).Tick(1).Window(3, 0); }
ThreadWatchInfo Hit(long) {
  return testhost::Entry().Hits(1).Load(600).Samples(3).Tick(1).Window(3, 600);
}

struct CapCase {
  const char* pszName;
  ThreadWatchInfo (*fnEntry)(long nTid);      // each of the full table's entries
  long nThrottled;                            // the host's throttled thread; 0: none
  std::vector<CThreadCpuUsageInfo> lSamples;  // of one call, ascending
  std::vector<long> lGone;                    // entries of the full table that gave way
  std::vector<long> lAdmitted;                // newcomers that got an entry
};

void PrintTo(const CapCase& c, std::ostream* os) { *os << c.pszName; }

const CapCase kCapCases[] = {
    {"AnIdleNewcomerIsDropped", Idle, kThrottled, {{500, 99, 0}}, {}, {}},
    {"ABusyNewcomerTakesTheHighestIdleId", Idle, 0, {{500, 100, 10}}, {399}, {500}},
    {"TheThrottledThreadTakesAPlaceIdleOrNot",
     Idle,
     kThrottled,
     {{kThrottled, 0, 0}},
     {399},
     {600}},
    // 350 and 360 sum the least; 370 averages the least.
    {"TheHitlessEntryWithTheLeastSummedLoadGoes",
     [](long nTid) -> ThreadWatchInfo {
       const unsigned int nLoad = nTid == 350 || nTid == 360 ? 10 : nTid == 370 ? 20 : 40;
       return testhost::Entry().Load(nLoad).Samples(nTid == 370 ? 10 : 4).Tick(1).Window(4, 8);
     },
     0,
     {{500, 5000, 0}},
     {360},
     {500}},
    {"EntriesWithHitsNeverGiveWayToABusyNewcomer", Hit, kThrottled, {{500, 10000, 0}}, {}, {}},
    {"WhenAllHadHitsTheThrottledThreadTakesTheLowestAverage",
     [](long nTid) -> ThreadWatchInfo {
       // 320 and 340 average 150; 330 sums the least but averages 300.
       const bool bLow = nTid == 320 || nTid == 340;
       return testhost::Entry()
           .Hits(1)
           .Load(nTid == 330 ? 300
                 : bLow      ? 600
                             : 800)
           .Samples(nTid == 330 ? 1 : 4)
           .Tick(1)
           .Window(4, 600);
     },
     kThrottled,
     {{kThrottled, 50, 0}},
     {340},
     {600}},
    {"TheThrottledEntryNeverGivesWay",
     Idle,
     399,
     {{500, 5000, 0}, {501, 200, 0}},
     {398, 397},
     {500, 501}},
    {"OnlyAsManyBusyNewcomersAsHitlessEntries",
     [](long nTid) { return nTid == 310 || nTid == 311 ? Idle(nTid) : Hit(nTid); },
     0,
     {{500, 5000, 0}, {501, 5000, 0}, {502, 5000, 0}},
     {311, 310},
     {500, 501}},
    // The newcomers' places are taken before the known threads after them
    // are updated; the throttled thread's own sample takes the next.
    {"KnownThreadsUpdatedAroundNewcomers",
     Idle,
     kThrottled,
     {{kFirstFull, 0, 0}, {500, 300, 0}, {550, 7, 0}, {kThrottled, 9, 0}},
     {399, 398},
     {500, 600}},
};

class CapTest : public TableTest, public ::testing::WithParamInterface<CapCase> {
 protected:
  ~CapTest() override { hostsvc::SetThrottledThreadId(0); }
};

TEST_P(CapTest, NewcomersAtAFullTable) {
  const CapCase& c = GetParam();
  hostsvc::SetThrottledThreadId(c.nThrottled);
  for (long nTid = kFirstFull; nTid < kFullEnd; ++nTid) Table()[nTid] = c.fnEntry(nTid);
  Peer::Add(Worker(), {c.lSamples.begin(), c.lSamples.end()});
  EXPECT_EQ(Table().size(), 100u);
  for (long nTid = kFirstFull; nTid < kFullEnd; ++nTid) {
    const bool bGone = std::find(c.lGone.begin(), c.lGone.end(), nTid) != c.lGone.end();
    EXPECT_EQ(Table().count(nTid), bGone ? 0u : 1u) << "thread " << nTid;
  }
  for (const CThreadCpuUsageInfo& sample : c.lSamples) {
    if (sample.m_nTid < kFullEnd) continue;
    SCOPED_TRACE("newcomer " + std::to_string(sample.m_nTid));
    const bool bAdmitted =
        std::find(c.lAdmitted.begin(), c.lAdmitted.end(), sample.m_nTid) != c.lAdmitted.end();
    ASSERT_EQ(Table().count(sample.m_nTid), bAdmitted ? 1u : 0u);
    if (!bAdmitted) continue;
    const ThreadWatchInfo& info = Table()[sample.m_nTid];
    const unsigned int u = sample.m_nCpuUsage;
    EXPECT_EQ(info.m_nHitCnt, u > 99 ? 1u : 0u);
    EXPECT_EQ(info.m_nTotLoad, u);
    EXPECT_EQ(info.m_nTotSysLoad, sample.m_nSysCpuUsage);
    EXPECT_EQ(info.m_nStatCnt, 1u);
    EXPECT_EQ(info.m_nWinCnt, 1u);
    EXPECT_EQ(info.m_nWinLoad, u);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CapTest, ::testing::ValuesIn(kCapCases),
                         [](const auto& info) { return info.param.pszName; });

// A thread that gave way comes back as a newcomer: afresh, with one sample.
TEST_F(TableTest, AThreadThatGaveWayComesBackAfresh) {
  for (long nTid = kFirstFull; nTid < kFullEnd; ++nTid) Table()[nTid] = Idle(nTid);
  Peer::Add(Worker(), {{500, 5000, 0}});
  ASSERT_EQ(Table().count(399), 0u);
  Peer::Add(Worker(), {{399, 200, 20}, {500, 5000, 0}});
  ASSERT_EQ(Table().count(399), 1u);
  EXPECT_EQ(Table().count(398), 0u);
  const ThreadWatchInfo& info = Table()[399];
  EXPECT_EQ(info.m_nStatCnt, 1u);
  EXPECT_EQ(info.m_nHitCnt, 1u);
  EXPECT_EQ(info.m_nTotLoad, 200u);
  EXPECT_EQ(info.m_nTotSysLoad, 20u);
  EXPECT_EQ(Table()[500].m_nStatCnt, 2u);
  EXPECT_EQ(Table().size(), 100u);
}

// A report on an empty table samples 150 threads: the throttled one, started
// last, is among the 100 entries.
TEST_F(TableTest, AReportOnAnEmptyTableMakesRoomForTheThrottledThread) {
  for (long nTid = 1; nTid <= 150; ++nTid) m_host.SetThread(nTid);
  m_host.SetThread(kThrottled);
  hostsvc::SetThrottledThreadId(kThrottled);
  std::list<CSysThreadsCpuUsage> lReport;
  Worker().GetThreadsCpuUsage(lReport);
  hostsvc::SetThrottledThreadId(0);
  EXPECT_EQ(lReport.size(), 100u);
  EXPECT_EQ(Table().size(), 100u);
  EXPECT_EQ(Table().count(kThrottled), 1u);
  EXPECT_EQ(Table().count(100), 0u);
}

// --- busy threshold -----------------------------------------------------

struct ThresholdCase {
  unsigned int nProcess;
  bool bBusy;
};

class ThresholdTest : public TableTest, public ::testing::WithParamInterface<ThresholdCase> {};

TEST_P(ThresholdTest, OnlyABusyPassMeasuresTheThreads) {
  m_host.SetProcessUsage(GetParam().nProcess);
  m_host.SetUsage(7, 500);
  m_loop.RunPasses(1);
  EXPECT_EQ(Table().size(), GetParam().bBusy ? 1u : 0u);
  // Process measurement, [thread measurement,] end-of-pass sleep.
  EXPECT_EQ(m_host.SleepCount(), GetParam().bBusy ? 3u : 2u);
}

INSTANTIATE_TEST_SUITE_P(Table, ThresholdTest,
                         ::testing::Values(ThresholdCase{299, false}, ThresholdCase{300, true}),
                         [](const auto& info) { return std::to_string(info.param.nProcess); });

// --- emptying after a calm spell ------------------------------------------

struct CalmCase {
  const char* pszName;
  unsigned long nBusyPass;      // 0: none
  unsigned long nEmptyingPass;  // the first pass that empties the table
};

void PrintTo(const CalmCase& c, std::ostream* os) { *os << c.pszName; }

class CalmTest : public TableTest, public ::testing::WithParamInterface<CalmCase> {};

// The tick is held off multiples of 16, so that only the calm-pass rule can
// empty the table.
TEST_P(CalmTest, TheTwentyFirstCalmPassEmptiesTheTable) {
  const CalmCase& c = GetParam();
  AddEntry(5, 1);
  m_host.SetUsage(7, 500);
  for (unsigned long nPass = 1; nPass <= c.nEmptyingPass; ++nPass) {
    m_host.SetProcessUsage(nPass == c.nBusyPass ? kBusy : kCalm);
    Peer::Tick(Worker()) = 1;
    m_loop.RunPasses(1);
    EXPECT_EQ(Table().empty(), nPass == c.nEmptyingPass) << "pass " << nPass;
  }
  AddEntry(5, 1);
  Peer::Tick(Worker()) = 1;
  m_loop.RunPasses(1);
  EXPECT_TRUE(Table().empty()) << "the calm pass after the emptying one";
}

INSTANTIATE_TEST_SUITE_P(Table, CalmTest,
                         ::testing::Values(CalmCase{"BusyFirstPass", 1, 22},
                                           CalmCase{"BusySixthPass", 6, 27},
                                           CalmCase{"NeverBusy", 0, 22}),
                         [](const auto& info) { return info.param.pszName; });

// --- collection ---------------------------------------------------------

struct BusyGcCase {
  int nTick;
  bool bEndedKept;
};

class BusyGcTest : public TableTest, public ::testing::WithParamInterface<BusyGcCase> {};

// Thread 11 ends after the first pass; the second pass runs at nTick.
TEST_P(BusyGcTest, CollectionRemovesWhatTheBusyPassDidNotSample) {
  m_host.SetProcessUsage(kBusy);
  m_host.SetUsage(10, 500);
  m_host.SetUsage(11, 500);
  m_loop.RunPasses(1);
  ASSERT_EQ(Table().size(), 2u);
  m_host.RemoveThread(11);
  Peer::Tick(Worker()) = GetParam().nTick - 1;
  m_loop.RunPasses(1);
  EXPECT_EQ(Table().count(11), GetParam().bEndedKept ? 1u : 0u);
  ASSERT_EQ(Table().count(10), 1u);
  EXPECT_EQ(Table()[10].m_nStatCnt, 2u);
  EXPECT_EQ(Table()[10].m_nLastTick, GetParam().nTick);
}

INSTANTIATE_TEST_SUITE_P(Table, BusyGcTest,
                         ::testing::Values(BusyGcCase{16, false}, BusyGcCase{32, false},
                                           BusyGcCase{33, true}),
                         [](const auto& info) { return std::to_string(info.param.nTick); });

struct CalmGcCase {
  int nTick;
  std::set<int> setKept;  // stamps of the entries left
};

class CalmGcTest : public TableTest, public ::testing::WithParamInterface<CalmGcCase> {};

// Entries stamped nTick - 1, nTick and nTick + 1 (thread id = stamp) before
// a calm pass at nTick.
TEST_P(CalmGcTest, CalmCollectionKeepsOnlyThisTicksEntries) {
  const int nTick = GetParam().nTick;
  for (int nStamp = nTick - 1; nStamp <= nTick + 1; ++nStamp) AddEntry(nStamp, nStamp);
  Peer::Tick(Worker()) = nTick - 1;
  m_loop.RunPasses(1);
  std::set<int> setKept;
  for (const auto& entry : Table()) setKept.insert(entry.second.m_nLastTick);
  EXPECT_EQ(setKept, GetParam().setKept);
}

INSTANTIATE_TEST_SUITE_P(Table, CalmGcTest,
                         ::testing::Values(CalmGcCase{16, {16}}, CalmGcCase{48, {48}},
                                           CalmGcCase{17, {16, 17, 18}}),
                         [](const auto& info) { return std::to_string(info.param.nTick); });

}  // namespace
