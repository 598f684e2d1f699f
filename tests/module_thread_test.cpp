// What the host library tells its host of the module's thread: the passes
// it ended and its id, and a warning when the thread the host names as its
// throttled one is none of this process's.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "host/QelUtil.h"
#include "hostsvc/ModulePass.h"
#include "hostsvc/Throttle.h"
#include "simhost/SimHost.h"
#include "tests/testhost/Capture.h"
#include "tests/testhost/RunningModule.h"

namespace {

// The warnings at level 3 that the module's look at the throttled thread
// gives, when the host names nTid.
std::vector<std::string> WarningsFor(long nTid, int nLooks = 1) {
  testhost::LogCapture log;
  hostsvc::SetThrottledThreadId(nTid);
  for (int i = 0; i < nLooks; ++i) {
    long nSeen = -1;
    qel::CThreadUtil::GetSleepThreadPid(nSeen);
    EXPECT_EQ(nSeen, nTid);
  }
  hostsvc::SetThrottledThreadId(0);
  std::vector<std::string> lWarnings;
  for (const hostsvc::LogRecord& record : log.Records())
    if (record.eLevel == qel::QEL_LOG_WARN) lWarnings.push_back(record.strText);
  return lWarnings;
}

const char kNone[] =
    "the module asked for the throttled thread and the host names none "
    "(hostsvc::SetThrottledThreadId): the sleep ratio regulates no thread";

std::string NotOurs(long nTid) {
  return "the host names " + std::to_string(nTid) +
         " as the throttled thread, which is no thread of this process (a kernel id, gettid(), "
         "is wanted, not a pthread_t): the sleep ratio regulates no thread";
}

}  // namespace

// Each wrong id is told once, however often the module looks; the host's
// own thread is not told at all. (One test: the library remembers what it
// told for the whole process.)
TEST(ThrottledThread, AWrongIdIsToldOnce) {
  const long nSelf = syscall(SYS_gettid);
  const long nPthread = static_cast<long>(pthread_self());
  struct Case {
    const char* pszWhat;
    long nTid;
    int nLooks;
    std::vector<std::string> lWarnings;
  };
  const Case cases[] = {
      {"none named", 0, 3, {kNone}},           {"none again", 0, 1, {}},
      {"this thread", nSelf, 3, {}},           {"a pthread_t", nPthread, 2, {NotOurs(nPthread)}},
      {"a negative id", -5, 1, {NotOurs(-5)}}, {"beyond any id", 1L << 40, 1, {NotOurs(1L << 40)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszWhat);
    EXPECT_EQ(WarningsFor(c.nTid, c.nLooks), c.lWarnings);
  }
  // Another process's thread: the first process of the machine, unless this is it.
  if (getpid() != 1) {
    EXPECT_EQ(WarningsFor(1), std::vector<std::string>{NotOurs(1)});
  }
}

// A simulated host's threads are what its script names: it is never warned.
TEST(ThrottledThread, ASimulatedHostNamesWhatItPleases) {
  simhost::SimHost host;
  EXPECT_EQ(WarningsFor(0), std::vector<std::string>{});
  EXPECT_EQ(WarningsFor(4243), std::vector<std::string>{});
}

// The passes are counted as the module's sleep that ends each returns, on
// the thread that named itself "SysWatch".
TEST(ModuleThread, PassesAndIdOfTheSysWatchThread) {
  simhost::SimHost host;
  host.SetProcessLoad(0);
  const unsigned long nBefore = hostsvc::ModulePasses();
  qel::CToolUtil::msleep(hostsvc::kPassEndSleepMs);  // no pass: not the module's thread
  EXPECT_EQ(hostsvc::ModulePasses(), nBefore);
  testhost::RunningModule module(host);
  ASSERT_TRUE(module.Started());
  EXPECT_EQ(hostsvc::ModulePasses(), nBefore);  // the first pass sleeps at its end
  module.Gate().Steps(3);
  EXPECT_EQ(hostsvc::ModulePasses(), nBefore + 3);
  const long nTid = hostsvc::SysWatchThreadId();
  ASSERT_NE(nTid, 0);
  std::ifstream comm("/proc/self/task/" + std::to_string(nTid) + "/comm");
  std::string strName;
  std::getline(comm, strName);
  EXPECT_EQ(strName, "SysWatch");
  EXPECT_TRUE(hostsvc::SysWatchCpuSeconds().has_value());
}
