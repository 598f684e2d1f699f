// CSysInfo on the real kernel and the real host services: which threads a
// sample holds, never how busy they were. Sleeps are cut to 30 ms so that
// the tick clock still advances but the file stays fast.
#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hostsvc/Env.h"
#include "sysinfo/SysInfo.h"
#include "syswatch/SysWatchPriv.h"
#include "tests/testhost/Sanitizer.h"
#include "tests/testhost/Tasks.h"

namespace {

constexpr unsigned long kShortMs = 30;

long Gettid() { return syscall(SYS_gettid); }

// The environment it found, with every sleep shortened, after a hook that
// runs on the sleeping thread.
class ShortSleep : public hostsvc::EnvWrapper {
 public:
  explicit ShortSleep(std::function<void()> hook = nullptr)
      : EnvWrapper(hostsvc::CurrentEnv()), m_hook(std::move(hook)) {}

  void SleepMs(unsigned long) override {
    if (m_hook) m_hook();
    EnvWrapper::SleepMs(kShortMs);
  }

 private:
  std::function<void()> m_hook;
  hostsvc::ScopedEnv m_installed{this};
};

// The ids of one real sample, which must succeed.
std::vector<long> SampledTids() {
  std::list<CThreadCpuUsageInfo> lUsage;
  EXPECT_TRUE(CSysInfo::GetCurrProcCpuUsageInfo(lUsage));
  std::vector<long> lTids;
  for (const CThreadCpuUsageInfo& usage : lUsage) lTids.push_back(usage.m_nTid);
  return lTids;
}

bool Contains(const std::vector<long>& lTids, long nTid) {
  return std::find(lTids.begin(), lTids.end(), nTid) != lTids.end();
}

// What a forked child saw: its pid, its sample and its task directory.
struct ChildReport {
  long nPid;
  bool bSampled;
  size_t nSampled, nTasks;
  long aSampled[8], aTasks[8];
};

ChildReport SampleInChild() {
  ShortSleep sleep;
  ChildReport report = {};
  report.nPid = getpid();
  std::list<CThreadCpuUsageInfo> lUsage;
  report.bSampled = CSysInfo::GetCurrProcCpuUsageInfo(lUsage);
  for (const CThreadCpuUsageInfo& usage : lUsage)
    if (report.nSampled < 8) report.aSampled[report.nSampled++] = usage.m_nTid;
  for (long nTid : testhost::TaskIds())
    if (report.nTasks < 8) report.aTasks[report.nTasks++] = nTid;
  return report;
}

TEST(RealKernel, ASingleThreadedProcessHasOneEntryWithItsPid) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t nChild = fork();
  ASSERT_GE(nChild, 0);
  if (nChild == 0) {
    ChildReport report = SampleInChild();
    _exit(write(fds[1], &report, sizeof(report)) == sizeof(report) ? 0 : 1);
  }
  close(fds[1]);
  ChildReport report = {};
  EXPECT_EQ(read(fds[0], &report, sizeof(report)), static_cast<ssize_t>(sizeof(report)));
  close(fds[0]);
  int nStatus = 0;
  ASSERT_EQ(waitpid(nChild, &nStatus, 0), nChild);
  EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0);
  EXPECT_EQ(report.nPid, nChild);
  EXPECT_TRUE(report.bSampled);
  const std::vector<long> lSampled(report.aSampled, report.aSampled + report.nSampled);
  EXPECT_EQ(lSampled, std::vector<long>(report.aTasks, report.aTasks + report.nTasks));
  if (testhost::kThreadSanitizer)
    EXPECT_TRUE(Contains(lSampled, nChild));
  else
    EXPECT_EQ(lSampled, std::vector<long>{nChild});
}

TEST(RealKernel, AThreadThatEndsBetweenTheScansHasNoEntry) {
  testhost::ParkedThread thread;
  ASSERT_TRUE(testhost::TaskExists(thread.Tid()));
  ShortSleep sleep([&thread] { thread.End(); });
  std::vector<long> lTids = SampledTids();
  EXPECT_TRUE(Contains(lTids, Gettid()));
  EXPECT_FALSE(Contains(lTids, thread.Tid()));
}

// The kernel writes a name as the thread set it, ')' and newlines included.
TEST(RealKernel, NamesWithSpacesOrParenthesesAreSampled) {
  testhost::ParkedThread spaced("a b c");
  testhost::ParkedThread pool("w (1)");
  testhost::ParkedThread inner("hash)A");
  testhost::ParkedThread alone(")");
  testhost::ParkedThread lines("a\nb");
  testhost::ParkedThread forged("x\ny) S 9");
  std::ifstream comm("/proc/self/task/" + std::to_string(inner.Tid()) + "/comm");
  std::string strName;
  std::getline(comm, strName);
  ASSERT_EQ(strName, "hash)A");
  ShortSleep sleep;
  std::vector<long> lTids = SampledTids();
  for (const testhost::ParkedThread* pThread : {&spaced, &pool, &inner, &alone, &lines, &forged})
    EXPECT_TRUE(Contains(lTids, pThread->Tid())) << pThread->Tid();
  EXPECT_TRUE(Contains(lTids, Gettid()));
  EXPECT_TRUE(std::is_sorted(lTids.begin(), lTids.end()));
}

// Writes a user namespace's map of one id (0 to nOuter), as unshare's
// --map-root-user does.
bool MapRoot(const char* pszMap, unsigned int nOuter) {
  std::ofstream map(pszMap);
  map << "0 " << nOuter << " 1\n";
  map.flush();
  return static_cast<bool>(map);
}

// In a new user and pid namespace, the sample of its first process, which
// sees either the outer /proc, where /proc/1 is another process, or a /proc
// of its own. Exit status 77: the machine allows no such namespace.
int SampleInPidNamespace(bool bOwnProc, ChildReport& report) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t nChild = fork();
  if (nChild == 0) {
    const unsigned int nUid = getuid(), nGid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWPID | (bOwnProc ? CLONE_NEWNS : 0)) != 0) _exit(77);
    { std::ofstream("/proc/self/setgroups") << "deny"; }
    if (!MapRoot("/proc/self/uid_map", nUid) || !MapRoot("/proc/self/gid_map", nGid)) _exit(77);
    const pid_t nFirst = fork();  // pid 1 of the new namespace
    if (nFirst == 0) {
      if (bOwnProc && (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                       mount("proc", "/proc", "proc", 0, nullptr) != 0))
        _exit(77);
      ChildReport sampled = SampleInChild();
      _exit(write(fds[1], &sampled, sizeof(sampled)) == sizeof(sampled) ? 0 : 1);
    }
    int nStatus = 0;
    _exit(nFirst > 0 && waitpid(nFirst, &nStatus, 0) == nFirst && WIFEXITED(nStatus)
              ? WEXITSTATUS(nStatus)
              : 1);
  }
  close(fds[1]);
  const bool bRead = read(fds[0], &report, sizeof(report)) == sizeof(report);
  close(fds[0]);
  int nStatus = 0;
  if (nChild < 0 || waitpid(nChild, &nStatus, 0) != nChild || !WIFEXITED(nStatus)) return -1;
  return WEXITSTATUS(nStatus) == 0 && !bRead ? -1 : WEXITSTATUS(nStatus);
}

// The first process of a pid namespace has pid 1; where /proc is the outer
// one, /proc/1 is another process (the machine's first), whose threads must
// never be sampled: only those the process's own task directory lists.
TEST(RealKernel, OnlyThisProcessesThreadsInAPidNamespace) {
  for (bool bOwnProc : {false, true}) {
    SCOPED_TRACE(bOwnProc ? "a /proc of its own" : "the outer /proc");
    ChildReport report = {};
    const int nStatus = SampleInPidNamespace(bOwnProc, report);
    if (nStatus == 77) GTEST_SKIP() << "no user and pid namespace here";
    ASSERT_EQ(nStatus, 0);
    EXPECT_EQ(report.nPid, 1);
    EXPECT_TRUE(report.bSampled);
    ASSERT_GT(report.nTasks, 0u);
    EXPECT_EQ(std::vector<long>(report.aSampled, report.aSampled + report.nSampled),
              std::vector<long>(report.aTasks, report.aTasks + report.nTasks));
  }
}

// The id in the kernel's own view of the calling thread, /proc/thread-self.
long ThreadSelfId() {
  char szLink[64] = {};
  if (readlink("/proc/thread-self", szLink, sizeof(szLink) - 1) <= 0) return -1;
  const std::string strPrefix = std::to_string(getpid()) + "/task/";
  const std::string strLink = szLink;
  if (strLink.compare(0, strPrefix.size(), strPrefix) != 0) return -1;
  return std::stol(strLink.substr(strPrefix.size()));
}

TEST(RealKernel, GetCurrThreadIdIsTheCallingThreadsId) {
  CModuleSysWatchPriv worker;
  auto expectOwnId = [&worker] {
    const long nTid = ThreadSelfId();
    EXPECT_GT(nTid, 0);
    EXPECT_EQ(CSysInfo::GetCurrThreadId(), nTid);
    EXPECT_EQ(worker.GetCurrThreadId(), nTid);
  };
  expectOwnId();
  EXPECT_EQ(CSysInfo::GetCurrThreadId(), getpid()) << "the main thread";
  std::thread other(expectOwnId);
  other.join();
}

}  // namespace
