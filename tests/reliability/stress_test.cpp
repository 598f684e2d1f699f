// The real watch loop on the simulated host, while 16 host threads question
// the monitor face and deliver "thread_info" requests as fast as they can and
// the scripted threads come and go on every sleep; halfway the host restarts
// the module. Every answer is checked;
// under ThreadSanitizer this is the race check. Then, from the moment
// StopWork returns, nothing may reach the module any more.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/Monitor.h"
#include "hostsvc/Mutex.h"
#include "module/ModuleSysWatch.h"
#include "simhost/SimHost.h"
#include "tests/reliability/ReportCheck.h"
#include "tests/testhost/CountingTransmit.h"
#include "tests/testhost/Sanitizer.h"
#include "tests/testhost/Tasks.h"

namespace {

using reliability::CheckRecords;
using reliability::CheckReport;

constexpr int kPasses = 300;
constexpr int kHostThreads = 16;
constexpr int kTriesAfterStop = 200;  // per host thread
constexpr int kCheckEvery = 10;       // passes between checks of one moment
constexpr long kFirstTid = 1000;
constexpr long kPoolSize = 240;  // more than the table holds, so it fills up
constexpr unsigned int kBusyLoad = 5000;
constexpr int kChangesPerSleep = 12;
const char kRequest[] = R"({"op":"thread_info"})";

bool InPool(long nTid) { return nTid >= kFirstTid && nTid < kFirstTid + kPoolSize; }

void Expect(const std::string& strWhy) {
  if (!strWhy.empty()) ADD_FAILURE() << strWhy;
}

// The scripted process: ids of a pool appear, vanish and are reused with
// lower counters, on every sleep of any thread (so also between the two
// scans of one sampling).
class Churn {
 public:
  explicit Churn(simhost::SimHost& host) : m_host(host), m_rng(7) {
    for (long nTid = kFirstTid; nTid < kFirstTid + kPoolSize; nTid += 2) Add(nTid, 1000);
  }

  void Change() {
    hostsvc::CMutexLock lock(&m_mutex);
    for (int i = 0; i < kChangesPerSleep; ++i) {
      const long nTid = kFirstTid + static_cast<long>(m_rng() % kPoolSize);
      if (!m_setPresent.count(nTid)) {
        Add(nTid, 1000);
      } else if (m_rng() % 2) {
        m_host.RemoveThread(nTid);
        m_setPresent.erase(nTid);
      } else {
        Add(nTid, 10);  // a new thread under an old id: its counters start low
      }
    }
  }

 private:
  void Add(long nTid, unsigned int nMaxTicks) SYSWATCH_REQUIRES(m_mutex) {
    m_host.SetThread(nTid, m_rng() % nMaxTicks, m_rng() % nMaxTicks);
    m_host.SetThreadLoad(nTid, m_rng() % 8000, m_rng() % 2000);
    m_setPresent.insert(nTid);
  }

  simhost::SimHost& m_host;
  hostsvc::CMutex m_mutex;
  std::mt19937 m_rng SYSWATCH_GUARDED_BY(m_mutex);
  std::set<long> m_setPresent SYSWATCH_GUARDED_BY(m_mutex);
};

thread_local long tl_nReports = 0;  // reports sent on this thread

class StressTest : public ::testing::Test {
 protected:
  // A monitor query whose every call into the face is counted, and marked
  // late when it begins or ends after StopWork has returned.
  bool Ask(const std::function<void(CSysIntf&)>& fn) {
    return CSingleton<CMonitor>::m_pInstance->Query([&](CSysIntf& face) {
      m_nLate += m_bStopped ? 1 : 0;
      fn(face);
      m_nLate += m_bStopped ? 1 : 0;
      ++m_nQueries;
    });
  }

  void OnReport(const hostsvc::SentMsg& msg) {
    EXPECT_EQ(msg.strType, "T_MSG_SYS_INFO_RSP");
    EXPECT_EQ(msg.strDest, "");
    EXPECT_EQ(msg.nPriority, 2);
    EXPECT_EQ(msg.nFlags, 0);
    std::vector<long> lTids;
    Expect(CheckReport(msg.strBody, lTids));
    for (long nTid : lTids) EXPECT_TRUE(InPool(nTid)) << nTid;
    for (long n = m_nMostElements; n < static_cast<long>(lTids.size());)
      m_nMostElements.compare_exchange_weak(n, static_cast<long>(lTids.size()));
    ++tl_nReports;
    ++m_nReports;
  }

  // On the loop's end-of-pass sleep: count the pass, set the next pass's
  // load (24 calm passes in every 60, so the table is also emptied and
  // collected), and now and then check one moment of the table.
  void OnPassEnd() {
    const int nPass = ++m_nPasses;
    m_host.SetProcessLoad(nPass % 60 >= 36 ? 0 : kBusyLoad);
    if (nPass % kCheckEvery == 0 && nPass <= kPasses) CheckOneMoment();
    if (nPass == kPasses / 2 || nPass == kPasses) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_cvPasses.notify_all();
    }
  }

  // The loop is held in its sleep, so only the queries reach the table, and
  // they change it only while it is empty: once one copy is non-empty, every
  // answer must agree with that copy. One monitor call keeps the face for
  // the whole check; each question inside it takes the module's lock anew.
  void CheckOneMoment() {
    bool bChecked = false;
    Ask([&](CSysIntf& face) {
      std::list<CSysThreadsCpuUsage> lFirst, lSecond;
      face.GetThreadsCpuUsage(lFirst);
      if (lFirst.empty()) return;
      long nBestTid = 0;
      unsigned int nBest = 0;
      for (const CSysThreadsCpuUsage& r : lFirst) {
        if (r.m_nAvgLoad > nBest) nBest = r.m_nAvgLoad, nBestTid = r.m_nTid;
        unsigned int nUsage = 1;
        EXPECT_EQ(face.IsThreadCpuOverLoad(r.m_nTid, nUsage), r.m_nHitCnt != 0) << r.m_nTid;
        EXPECT_EQ(nUsage, r.m_nAvgLoad) << r.m_nTid;
      }
      long nTid = -1;
      unsigned int nUsage = 1;
      face.GetHighCpuUsageThread(nTid, nUsage);
      EXPECT_EQ(nTid, nBestTid);
      EXPECT_EQ(nUsage, nBest);
      face.GetThreadsCpuUsage(lSecond);
      ASSERT_EQ(lSecond.size(), lFirst.size());
      for (auto a = lFirst.begin(), b = lSecond.begin(); a != lFirst.end(); ++a, ++b) {
        EXPECT_EQ(a->m_nTid, b->m_nTid);
        EXPECT_EQ(a->m_nTotLoad, b->m_nTotLoad);
        EXPECT_EQ(a->m_nStatCnt, b->m_nStatCnt);
        EXPECT_EQ(a->m_nHitCnt, b->m_nHitCnt);
      }
      bChecked = true;
    });
    m_nMoments += bChecked ? 1 : 0;
  }

  // One host thread's question or request, by turn.
  void AskOnce(int nTurn, std::mt19937& rng) {
    switch (nTurn % 5) {
      case 0: {
        std::list<CSysThreadsCpuUsage> lUsage;
        if (!Ask([&](CSysIntf& face) { face.GetThreadsCpuUsage(lUsage); })) return;
        Expect(CheckRecords(lUsage));
        for (const CSysThreadsCpuUsage& r : lUsage) EXPECT_TRUE(InPool(r.m_nTid)) << r.m_nTid;
        return;
      }
      case 1: {
        long nTid = -1;
        unsigned int nUsage = 1;
        if (!Ask([&](CSysIntf& face) { face.GetHighCpuUsageThread(nTid, nUsage); })) return;
        EXPECT_EQ(nTid == 0, nUsage == 0) << nTid << " " << nUsage;
        EXPECT_TRUE(nTid == 0 || InPool(nTid)) << nTid;
        EXPECT_LE(nUsage, reliability::kFullLoad);
        return;
      }
      case 2: {
        // Now and then an id that never lived.
        const long nTid = kFirstTid - 1 + static_cast<long>(rng() % (kPoolSize + 2));
        unsigned int nUsage = 1;
        bool bOver = true;
        if (!Ask([&](CSysIntf& face) { bOver = face.IsThreadCpuOverLoad(nTid, nUsage); })) return;
        EXPECT_LE(nUsage, reliability::kFullLoad);
        EXPECT_TRUE(InPool(nTid) || (!bOver && nUsage == 0)) << nTid;
        return;
      }
      case 3: {
        long nTid = 0;
        if (!Ask([&](CSysIntf& face) { nTid = face.GetCurrThreadId(); })) return;
        EXPECT_EQ(nTid, syscall(SYS_gettid));
        return;
      }
      default: {
        const long nBefore = tl_nReports;
        if (!m_transmit.DeliverMsg("T_MSG_SYS_INFO", kRequest)) return;
        EXPECT_EQ(tl_nReports, nBefore + 1);
        ++m_nRequests;
      }
    }
  }

  void WaitForPasses(int nPasses) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cvPasses.wait(lock, [&] { return m_nPasses >= nPasses; });
  }

  void HostThread(int nIndex) {
    std::mt19937 rng(nIndex);
    int nTurn = nIndex;
    while (!m_bStopped) AskOnce(nTurn++, rng);
    for (int i = 0; i < kTriesAfterStop; ++i) AskOnce(nTurn++, rng);
  }

  simhost::SimHost m_host;
  testhost::CountingTransmit m_transmit;
  std::atomic<bool> m_bStopped{false};
  std::atomic<long> m_nLate{0}, m_nQueries{0}, m_nRequests{0}, m_nReports{0};
  std::atomic<long> m_nMostElements{0};
  std::atomic<int> m_nPasses{0};
  std::atomic<int> m_nMoments{0};
  std::mutex m_mutex;
  std::condition_variable m_cvPasses;
};

TEST_F(StressTest, LoopQueriesAndRequestsWhileThreadsComeAndGo) {
  Churn churn(m_host);
  m_host.SetProcessLoad(kBusyLoad);
  m_host.SetOnSleep([&](unsigned long nMs) {
    churn.Change();
    if (nMs == 1000) OnPassEnd();  // only the loop sleeps 1000 ms
  });
  m_transmit.SetListener([this](const hostsvc::SentMsg& msg) {
    OnReport(msg);
    return true;
  });

  IModuleBase* pModule = GetModuleBase();
  ASSERT_TRUE(pModule->StartWork());
  std::vector<std::thread> lThreads;
  lThreads.reserve(kHostThreads);
  for (int i = 0; i < kHostThreads; ++i) lThreads.emplace_back([this, i] { HostThread(i); });
  WaitForPasses(kPasses / 2);
  EXPECT_TRUE(pModule->StartWork());  // a restart: a new worker takes over
  WaitForPasses(kPasses);
  const long nQueries = m_nQueries, nRequests = m_nRequests;
  EXPECT_TRUE(pModule->StopWork());
  m_transmit.MarkStopped();
  m_bStopped = true;
  const unsigned long nSleeps = m_host.SleepCount();
  for (std::thread& t : lThreads) t.join();
  m_host.SetOnSleep(nullptr);

  // Nothing of the module slept since: no loop, no sampling.
  EXPECT_EQ(m_host.SleepCount(), nSleeps);
  EXPECT_TRUE(testhost::WaitUntil([] { return testhost::CountThreadsNamed("SysWatch") == 0; }));

  EXPECT_EQ(m_nLate, 0);
  EXPECT_EQ(m_transmit.Late(), 0);
  EXPECT_EQ(m_transmit.RegisteredCount(), 0u);
  EXPECT_FALSE(CSingleton<CMonitor>::m_pInstance->Query([](CSysIntf&) {}));
  EXPECT_EQ(m_nReports, m_nRequests);
  EXPECT_EQ(m_transmit.Deliveries(), m_nRequests);
  EXPECT_GT(nQueries, 0);
  EXPECT_GT(nRequests, 0);
  EXPECT_GT(m_nMoments, 0);
  RemoveModule();

  printf(
      "FIGURE: stress passes=%d queries=%ld requests=%ld moments_checked=%d "
      "most_elements=%ld late_calls=%ld\n",
      m_nPasses.load(), nQueries, nRequests, m_nMoments.load(), m_nMostElements.load(),
      m_nLate.load() + m_transmit.Late());
  if (testhost::kThreadSanitizer)
    printf("FIGURE: stress data_races=0 (ThreadSanitizer halts on the first)\n");
}

}  // namespace
