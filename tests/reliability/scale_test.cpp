// Scale on the real kernel: a process of 10,000 threads (2,000 under a
// sanitizer). A sampling of the empty table scans them all twice, enters the
// 100 lowest thread ids and no more (but for busy ones beyond them, which
// take idle ones' places), and the report lists exactly those.
// The scan times are printed as figures, not asserted.
#include <dirent.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hostsvc/Env.h"
#include "module/ModuleSysWatch.h"
#include "sysinfo/SysInfoHandler.h"
#include "syswatch/SysWatchPriv.h"
#include "tests/reliability/ReportCheck.h"
#include "tests/testhost/Capture.h"
#include "tests/testhost/Sanitizer.h"
#include "tests/testhost/Tasks.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kThreads = testhost::kSanitized ? 2000 : 10000;
constexpr size_t kStackBytes = 64 * 1024;
constexpr unsigned long kShortSleepMs = 50;

double MsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// The environment it found (the real machine), but every sleep lasts 50 ms;
// it notes when the last one began and ended, so that the scans on either
// side of it can be timed.
class ShortSleepEnv : public hostsvc::EnvWrapper {
 public:
  ShortSleepEnv() : EnvWrapper(hostsvc::CurrentEnv()) {}

  void SleepMs(unsigned long) override {
    m_begin = Clock::now();
    EnvWrapper::SleepMs(kShortSleepMs);
    m_end = Clock::now();
  }

  Clock::time_point m_begin, m_end;  // one sampling thread only

 private:
  hostsvc::ScopedEnv m_installed{this};
};

// Threads with small stacks that block until the object goes.
class IdleThreads {
 public:
  explicit IdleThreads(int n) {
    if (pipe(m_fds) != 0) return;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStackBytes);
    for (int i = 0; i < n; ++i) {
      pthread_t t;
      if (pthread_create(&t, &attr, &Block, &m_fds[0]) != 0) break;
      m_lThreads.push_back(t);
    }
    pthread_attr_destroy(&attr);
  }
  ~IdleThreads() {
    close(m_fds[1]);  // every blocked read ends
    for (pthread_t t : m_lThreads) pthread_join(t, nullptr);
    close(m_fds[0]);
  }
  int Started() const { return static_cast<int>(m_lThreads.size()); }

 private:
  static void* Block(void* pFd) {
    char c;
    while (read(*static_cast<int*>(pFd), &c, 1) < 0) {
    }
    return nullptr;
  }

  int m_fds[2] = {-1, -1};
  std::vector<pthread_t> m_lThreads;
};

TEST(Scale, SamplingOfManyThreadsEntersTheLowest100) {
  const Clock::time_point created = Clock::now();
  IdleThreads threads(kThreads);
  ASSERT_EQ(threads.Started(), kThreads) << "see ulimit -u and /proc/sys/kernel/threads-max";
  const double dCreateMs = MsBetween(created, Clock::now());
  const std::vector<long> lAll = testhost::TaskIds();
  ASSERT_GT(lAll.size(), reliability::kMaxEntries);
  const std::vector<long> lLowest(lAll.begin(), lAll.begin() + reliability::kMaxEntries);

  ShortSleepEnv env;
  testhost::SentCapture sent;
  IModuleBase* pModule = GetModuleBase();
  ASSERT_NE(pModule, nullptr);
  // A worker that the report reaches, never started: no loop competes.
  CModuleSysWatchPriv*& pWorker = CSingleton<CModuleSysWatch>::m_pInstance->m_pPriv;
  pWorker = new CModuleSysWatchPriv();

  std::list<CSysThreadsCpuUsage> lUsage;
  const Clock::time_point begin = Clock::now();
  pWorker->GetThreadsCpuUsage(lUsage);
  const Clock::time_point end = Clock::now();
  // A thread beyond the lowest 100 that ran 1 % of a CPU in the interval (a
  // hit) takes the place of one of them that did not; no other does.
  std::vector<long> lTids, lBeyond;
  for (const CSysThreadsCpuUsage& r : lUsage) {
    lTids.push_back(r.m_nTid);
    if (std::binary_search(lLowest.begin(), lLowest.end(), r.m_nTid)) continue;
    lBeyond.push_back(r.m_nTid);
    EXPECT_GT(r.m_nHitCnt, 0u) << "thread " << r.m_nTid << " is beyond the lowest 100";
  }
  EXPECT_EQ(lTids.size(), reliability::kMaxEntries);
  EXPECT_TRUE(std::is_sorted(lTids.begin(), lTids.end()));
  EXPECT_EQ(reliability::CheckRecords(lUsage), "");

  CSysInfoHandler handler;
  handler.handler(R"({"op":"thread_info"})");
  ASSERT_EQ(sent.Sent().size(), 1u);
  EXPECT_EQ(reliability::CheckReport(sent.Sent()[0].strBody, lTids), "");
  RemoveModule();

  printf("FIGURE: scale threads=%zu (started %d) create_ms=%.1f busy_beyond_lowest_100=%zu\n",
         lAll.size(), kThreads, dCreateMs, lBeyond.size());
  printf("FIGURE: scale first_scan_ms=%.1f second_scan_ms=%.1f sampling_ms=%.1f (sleep %lu ms)\n",
         MsBetween(begin, env.m_begin), MsBetween(env.m_end, end), MsBetween(begin, end),
         kShortSleepMs);
}

}  // namespace
