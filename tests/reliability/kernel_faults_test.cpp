// What the kernel can do to a sampling: task directories that will not
// open, stat files that vanish, are empty, cut short, garbled or carry odd
// names, clocks that stall or jump, threads that vanish by the thousand. Each
// case has its fixed outcome: a thread left out, a smaller value, a
// sampling refused; never a crash or a value beyond what was measured.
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

struct SampleCase {
  const char* pszName;
  std::function<void(SimHost&)> fnScript;   // before the first scan
  std::function<void(SimHost&)> fnBetween;  // between the two scans, or empty
  std::vector<Sample> lExpected;            // after the sentinel, in order
};

const Sample kSteadySample = {kSteady, kSteadyUsage, 0};
const Sample kFaultySample = {kFaulty, kFaultyUsage, 1000};
const Sample kFaultyStill = {kFaulty, 0, 0};  // read, but the same in both scans

void AddThousands(SimHost& host) {
  ScriptBoth(host);
  for (long nTid = 1000; nTid < 4000; ++nTid) host.SetThread(nTid);
}

const SampleCase kSampleCases[] = {
    {"control", ScriptBoth, nullptr, {kSteadySample, kFaultySample}},
    {"task directory cannot be opened",
     [](SimHost& host) {
       ScriptBoth(host);
       host.SetTaskDirOpenable(false);
     },
     nullptr,
     {}},
    {"task directory closes after the first scan",
     ScriptBoth,
     [](SimHost& host) { host.SetTaskDirOpenable(false); },
     {}},
    {"stat file cannot be read",
     [](SimHost& host) {
       ScriptBoth(host);
       host.SetStatReadable(kFaulty, false);
     },
     nullptr,
     {kSteadySample}},
    {"listed, but gone before its stat file is read",
     [](SimHost& host) {
       ScriptBoth(host);
       host.RemoveThread(kFaulty);
       host.SetListing({std::to_string(kSteady), std::to_string(kFaulty)});
     },
     nullptr,
     {kSteadySample}},
    {"vanishes between the scans",
     ScriptBoth,
     [](SimHost& host) { host.RemoveThread(kFaulty); },
     {kSteadySample}},
    {"appears between the scans",
     [](SimHost& host) {
       ScriptBoth(host);
       host.RemoveThread(kFaulty);
     },
     [](SimHost& host) { host.SetThread(kFaulty, 100, 50); },
     {kSteadySample}},
    {"thousands vanish between the scans",
     AddThousands,
     [](SimHost& host) {
       host.SetListing({std::to_string(kSteady), std::to_string(kFaulty)});
     },
     {kSteadySample, kFaultySample}},
    {"empty stat file", Content(""), nullptr, {kSteadySample}},
    {"empty first line", Content("\n" + FaultyLine()), nullptr, {kSteadySample}},
    {"cut inside the name", Content("20 (wor"), nullptr, {kSteadySample}},
    {"cut after utime", Content(LineUpTo(" 3 0 100")), nullptr, {kSteadySample}},
    {"cut inside stime", Content(LineUpTo(" 3 0 100 5")), nullptr, {kSteadySample, kFaultyStill}},
    {"cut right after stime",
     Content(LineUpTo(" 3 0 100 50")),
     nullptr,
     {kSteadySample, kFaultyStill}},
    {"garbage", Content("garbage \x01\x02\x03 ))) ((("), nullptr, {kSteadySample}},
    {"NUL inside the line",
     Content("20 (w\0rker) S 1 1 1 0 -1 4 12 0 3 0 100 50"s),
     nullptr,
     {kSteadySample}},
    {"letters where counters belong",
     Content("20 (worker) S 1 1 1 0 -1 4 12 0 3 0 abc 50"),
     nullptr,
     {kSteadySample}},
    {"counters beyond 64 bits in both scans",
     Content("20 (worker) S 1 1 1 0 -1 4 12 0 3 0 123456789012345678901234567890 "
             "99999999999999999999999999"),
     nullptr,
     {kSteadySample, kFaultyStill}},
    {"name with ')'", Named("a)b"), nullptr, {kSteadySample, kFaultySample}},
    {"name ending in ')'", Named("w (1)"), nullptr, {kSteadySample, kFaultySample}},
    {"name that looks like the fields after it",
     Named("w) R 1 1 1 0 -1 4 12 0 3 0 7 7"),
     nullptr,
     {kSteadySample, kFaultySample}},
    {"line that ends at its ')'", Content(LineUpTo("(wor") + ")"), nullptr, {kSteadySample}},
    {"name with spaces", Named("my busy worker"), nullptr, {kSteadySample, kFaultySample}},
    {"name with a newline", Named("a\nb"), nullptr, {kSteadySample}},
    {"name of bytes that are not UTF-8",
     Named("\xff\xfe\x80\xc3"),
     nullptr,
     {kSteadySample, kFaultySample}},
    {"names in the listing that are no thread ids",
     [](SimHost& host) {
       ScriptBoth(host);
       // "20abc" reads as 20; 2^32 + 10 reads as 10, whose first entry stays.
       host.SetListing({"10", "abc", "-1", ".x", "20abc", "4294967306", "999999999999999999999"});
     },
     nullptr,
     {kSteadySample, kFaultySample}},
};

TEST(KernelFaults, SamplingKeepsWhatWasMeasuredAndLeavesOutTheRest) {
  for (const SampleCase& c : kSampleCases) {
    SCOPED_TRACE(c.pszName);
    SimHost host;
    c.fnScript(host);
    host.SetOnSleep([&](unsigned long) {
      if (c.fnBetween) c.fnBetween(host);
    });
    std::list<CThreadCpuUsageInfo> lUsage = {{kSentinel, 1, 1}};
    EXPECT_TRUE(CSysInfo::GetCurrProcCpuUsageInfo(lUsage));
    host.SetOnSleep(nullptr);
    ASSERT_FALSE(lUsage.empty());
    EXPECT_EQ(lUsage.front().m_nTid, kSentinel);
    lUsage.pop_front();
    ASSERT_EQ(lUsage.size(), c.lExpected.size());
    auto it = lUsage.begin();
    for (const Sample& expected : c.lExpected) {
      EXPECT_EQ(it->m_nTid, expected.nTid);
      EXPECT_EQ(it->m_nCpuUsage, expected.nUsage) << it->m_nTid;
      EXPECT_EQ(it->m_nSysCpuUsage, expected.nSysUsage) << it->m_nTid;
      ++it;
    }
  }
}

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
