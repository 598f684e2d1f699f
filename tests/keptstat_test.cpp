// The stat files of this process's threads that the host library's file read
// keeps open: every read gives what a fresh open gives, whatever happened to
// the thread or to the descriptor's number since the last; the descriptors
// stay within their share of the limit, close when their thread ends or they
// go unread, never leak into a child, and are all close-on-exec.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/QelUtil.h"
#include "hostsvc/DescriptorBudget.h"
#include "hostsvc/KeptStatFiles.h"
#include "tests/testhost/PlainRead.h"
#include "tests/testhost/Tasks.h"

namespace {

using Lines = std::vector<std::string>;
using testhost::ExpectSameAsPlainRead;
using testhost::ParkedThread;

constexpr unsigned int kLimit = 104857600;  // what the module passes

hostsvc::CKeptStatFiles& Kept() { return hostsvc::CKeptStatFiles::Instance(); }

std::string StatPath(long nPid, long nTid) {
  return "/proc/" + std::to_string(nPid) + "/task/" + std::to_string(nTid) + "/stat";
}
std::string OwnStat(long nTid) { return StatPath(getpid(), nTid); }
std::string SelfStat(long nTid) { return "/proc/self/task/" + std::to_string(nTid) + "/stat"; }

bool Read(const std::string& strPath, Lines& lLines) {
  return qel::CFileUtil::ReadFileLineToList(strPath, lLines, kLimit);
}
bool Read(const std::string& strPath) {
  Lines lLines;
  return Read(strPath, lLines);
}

// This process's open descriptors of its threads' stat files: number -> tid.
std::map<int, long> StatDescriptors() {
  std::map<int, long> mapFds;
  const std::string strPrefix = "/proc/" + std::to_string(getpid()) + "/task/";
  for (int nFd = 0; nFd < 4096; ++nFd) {
    char szLink[128] = {};
    const std::string strFd = "/proc/self/fd/" + std::to_string(nFd);
    if (readlink(strFd.c_str(), szLink, sizeof(szLink) - 1) <= 0) continue;
    const std::string strLink = szLink;
    if (strLink.compare(0, strPrefix.size(), strPrefix) != 0) continue;
    if (strLink.size() < 5 || strLink.compare(strLink.size() - 5, 5, "/stat") != 0) continue;
    mapFds[nFd] = strtol(strLink.c_str() + strPrefix.size(), nullptr, 10);
  }
  return mapFds;
}

// The kept descriptor of thread nTid's stat file, or -1.
int KeptFdOf(long nTid) {
  for (const auto& fd : StatDescriptors())
    if (fd.second == nTid) return fd.first;
  return -1;
}

// Every open stat descriptor is one the table holds, and close-on-exec.
void ExpectOnlyKeptDescriptors() {
  const std::map<int, long> mapFds = StatDescriptors();
  EXPECT_EQ(mapFds.size(), Kept().Count());
  for (const auto& fd : mapFds) EXPECT_TRUE(fcntl(fd.first, F_GETFD) & FD_CLOEXEC) << fd.first;
}

// Runs fn in a child of a fork; its exit status. The child reports what
// failed on standard error and exits 1.
int InChild(const std::function<int()>& fn) {
  fflush(nullptr);
  const pid_t nChild = fork();
  if (nChild == 0) _exit(fn());
  int nStatus = -1;
  if (nChild < 0 || waitpid(nChild, &nStatus, 0) != nChild || !WIFEXITED(nStatus)) return -1;
  return WEXITSTATUS(nStatus);
}

int Fail(const char* pszWhat) {
  fprintf(stderr, "in the child: %s\n", pszWhat);
  return 1;
}

// Renames thread nTid from another thread, through its comm file.
void Rename(long nTid, const char* pszName) {
  std::ofstream("/proc/self/task/" + std::to_string(nTid) + "/comm") << pszName;
}

class KeptStatFiles : public testing::Test {
 protected:
  void SetUp() override { Kept().CloseAll(); }
  void TearDown() override { Kept().CloseAll(); }
};

// What happens between the read that keeps a thread's descriptor and the
// next read, and which form of the path that read takes.
struct Case {
  const char* pszName;
  // Acts on the thread and the kept number; returns a descriptor of the
  // host's that now holds that number (closed by the test), or -1.
  std::function<int(ParkedThread& thread, int nKeptFd)> fnBetween;
  bool bSelfForm;
};

int Nothing(ParkedThread&, int) { return -1; }

// Moves nOpened, a descriptor of the host's, to the number nKeptFd.
int HostFileAt(int nKeptFd, int nOpened) {
  if (nOpened < 0 || dup2(nOpened, nKeptFd) != nKeptFd) return -1;
  close(nOpened);
  return nKeptFd;
}

TEST_F(KeptStatFiles, EveryReadGivesWhatAFreshOpenGives) {
  ParkedThread other("other");
  const std::string strOtherStat = OwnStat(other.Tid());
  const Case cases[] = {
      {"read again", Nothing, false},
      {"read again by /proc/self", Nothing, true},
      {"renamed", [](ParkedThread& t, int) { return Rename(t.Tid(), "new name"), -1; }, false},
      {"renamed, read by /proc/self",
       [](ParkedThread& t, int) { return Rename(t.Tid(), "w (2)"), -1; }, true},
      {"ended", [](ParkedThread& t, int) { return t.End(), -1; }, false},
      {"ended, read by /proc/self", [](ParkedThread& t, int) { return t.End(), -1; }, true},
      {"number closed by the host", [](ParkedThread&, int nFd) { return close(nFd), -1; }, false},
      {"number given a regular file",
       [](ParkedThread&, int nFd) { return HostFileAt(nFd, open("/proc/self/exe", O_RDONLY)); },
       false},
      {"number given a pipe",
       [](ParkedThread&, int nFd) {
         int fds[2];
         if (pipe(fds) != 0) return -1;
         close(fds[1]);
         return HostFileAt(nFd, fds[0]);
       },
       false},
      {"number given another thread's stat file",
       [&](ParkedThread&, int nFd) {
         return HostFileAt(nFd, open(strOtherStat.c_str(), O_RDONLY));
       },
       false},
      {"number given a directory",
       [](ParkedThread&, int nFd) { return HostFileAt(nFd, open("/proc/self", O_RDONLY)); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    Kept().CloseAll();
    ParkedThread thread("w (1)");
    const long nTid = thread.Tid();
    ASSERT_TRUE(Read(OwnStat(nTid)));
    const int nKeptFd = KeptFdOf(nTid);
    ASSERT_GE(nKeptFd, 0);
    ASSERT_EQ(Kept().Count(), 1u);
    const int nHostFd = c.fnBetween(thread, nKeptFd);
    const bool bEnded = !testhost::TaskExists(nTid);
    ExpectSameAsPlainRead(c.bSelfForm ? SelfStat(nTid) : OwnStat(nTid), kLimit);
    if (nHostFd >= 0) {
      // The host's file is left open, at its offset.
      EXPECT_NE(fcntl(nHostFd, F_GETFD), -1);
      EXPECT_TRUE(lseek(nHostFd, 0, SEEK_CUR) <= 0);
      close(nHostFd);
    }
    // An ended thread's descriptor is closed; a live one's is kept (again).
    EXPECT_EQ(Kept().Count(), bEnded ? 0u : 1u);
    EXPECT_EQ(KeptFdOf(nTid) >= 0, !bEnded);
    ExpectOnlyKeptDescriptors();
  }
}

// Reads with a limit that may cut the record, and files of a thread other
// than its stat file, keep nothing; nor do reads of another process's threads.
TEST_F(KeptStatFiles, OnlyWholeStatRecordsOfThisProcessAreKept) {
  ParkedThread thread("worker");
  const long nTid = thread.Tid();
  struct Read {
    std::string strPath;
    unsigned int nLimit;
  };
  const Read reads[] = {
      {OwnStat(nTid), 4095},
      {OwnStat(nTid), 10},
      {"/proc/" + std::to_string(getpid()) + "/task/" + std::to_string(nTid) + "/comm", kLimit},
      {"/proc/" + std::to_string(getpid()) + "/stat", kLimit},
      {"/proc/" + std::to_string(getpid()) + "/task/0" + std::to_string(nTid) + "/stat", kLimit},
      {StatPath(1, 1), kLimit},
  };
  for (const Read& r : reads) {
    SCOPED_TRACE(r.strPath + ", limit " + std::to_string(r.nLimit));
    ExpectSameAsPlainRead(r.strPath, r.nLimit);
    ExpectSameAsPlainRead(r.strPath, r.nLimit);
    EXPECT_EQ(Kept().Count(), 0u);
  }
  ExpectOnlyKeptDescriptors();
}

// The child of a fork closes its copies of its parent's descriptors (not a
// file the host put at a kept number), and reads what a fresh open gives.
TEST_F(KeptStatFiles, AChildOfAForkKeepsNoneOfItsParents) {
  struct ForkCase {
    const char* pszName;
    bool bNumberGivenAPipe;
  };
  for (const ForkCase& c : {ForkCase{"kept", false}, ForkCase{"number given a pipe", true}}) {
    SCOPED_TRACE(c.pszName);
    Kept().CloseAll();
    ParkedThread thread("parent's");
    const std::string strParentStat = OwnStat(thread.Tid());
    ASSERT_TRUE(Read(strParentStat));
    const int nKeptFd = KeptFdOf(thread.Tid());
    ASSERT_GE(nKeptFd, 0);
    int fds[2] = {-1, -1};
    if (c.bNumberGivenAPipe) {
      ASSERT_EQ(pipe(fds), 0);
      ASSERT_EQ(dup2(fds[0], nKeptFd), nKeptFd);
    }
    const int nStatus = InChild([&] {
      if (Kept().Count() != 0) return Fail("the parent's entries are in the table");
      if ((fcntl(nKeptFd, F_GETFD) != -1) != c.bNumberGivenAPipe)
        return Fail(c.bNumberGivenAPipe ? "the host's pipe was closed"
                                        : "the parent's descriptor is open");
      for (const std::string& strPath : {strParentStat, OwnStat(getpid()), SelfStat(getpid())}) {
        ExpectSameAsPlainRead(strPath, kLimit);
        ExpectSameAsPlainRead(strPath, kLimit);
      }
      if (testing::Test::HasFailure()) return Fail("a read differs from a fresh open");
      if (Kept().Count() != 1 || KeptFdOf(getpid()) < 0) return Fail("its own is not kept");
      return 0;
    });
    EXPECT_EQ(nStatus, 0);
    if (c.bNumberGivenAPipe) {
      close(fds[0]);
      close(fds[1]);
      close(nKeptFd);
    }
  }
}

// Threads beyond the share of the soft limit are read by open, read, close;
// the kept ones stay the same from scan to scan; at the limit itself reads
// work as well as a fresh open does.
TEST_F(KeptStatFiles, BoundedByTheSoftLimit) {
  const int nStatus = InChild([] {
    constexpr rlim_t kSoft = 64;
    rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = kSoft;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return Fail("cannot lower the limit");
    std::vector<std::unique_ptr<ParkedThread>> lThreads;
    lThreads.reserve(40);
    for (int i = 0; i < 40; ++i) lThreads.push_back(std::make_unique<ParkedThread>());
    auto scan = [&] {
      for (const auto& pThread : lThreads)
        if (!Read(OwnStat(pThread->Tid()))) return false;
      return true;
    };
    if (!scan()) return Fail("a read failed");
    const std::map<int, long> mapFirst = StatDescriptors();
    if (!scan()) return Fail("a read failed");
    if (StatDescriptors() != mapFirst) return Fail("the kept ones changed");
    const size_t nShare = kSoft * hostsvc::kWatchedThreadsPercent / 100;
    if (mapFirst.empty() || mapFirst.rbegin()->first >= static_cast<int>(nShare))
      return Fail("a kept number beyond the share");
    // Take every free number but one, then the last.
    std::vector<int> lHeld;
    for (int nFd; (nFd = open("/dev/null", O_RDONLY)) >= 0;) lHeld.push_back(nFd);
    close(lHeld.back());
    lHeld.pop_back();
    const size_t nKept = Kept().Count();
    if (!scan() || Kept().Count() != nKept) return Fail("at one free number");
    lHeld.push_back(open("/dev/null", O_RDONLY));
    for (const auto& pThread : lThreads) {
      const std::string strPath = OwnStat(pThread->Tid());
      const bool bRead = Read(strPath);
      Lines lFresh;
      if (KeptFdOf(pThread->Tid()) >= 0 && !bRead) return Fail("a kept one unread at the limit");
      if (testhost::PlainRead(strPath, lFresh, kLimit) && !bRead)
        return Fail("a read that a fresh open makes fails");
    }
    for (int nFd : lHeld) close(nFd);
    return 0;
  });
  EXPECT_EQ(nStatus, 0);
}

// Threads that end are listed by no scan, so their files are never read
// again: once the share is full, the scans of the threads that replaced them
// close those files and keep the new threads' instead.
TEST_F(KeptStatFiles, EndedThreadsMakeRoomForNewOnes) {
  const int nStatus = InChild([] {
    rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 64;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return Fail("cannot lower the limit");
    auto threads = [] {
      std::vector<std::unique_ptr<ParkedThread>> lThreads;
      lThreads.reserve(40);
      for (int i = 0; i < 40; ++i) lThreads.push_back(std::make_unique<ParkedThread>());
      return lThreads;
    };
    auto scan = [](const std::vector<std::unique_ptr<ParkedThread>>& lThreads) {
      for (const auto& pThread : lThreads)
        if (!Read(OwnStat(pThread->Tid()))) return false;
      return true;
    };
    auto lFirst = threads();
    if (!scan(lFirst) || !scan(lFirst) || Kept().Count() == 0) return Fail("none kept");
    lFirst.clear();
    const auto lSecond = threads();
    // Two scans go by before the one that finds the first ones' files unread.
    for (int i = 0; i < 3; ++i)
      if (!scan(lSecond)) return Fail("a read failed");
    const std::map<int, long> mapFds = StatDescriptors();
    if (mapFds.size() != Kept().Count()) return Fail("a descriptor outside the table");
    for (const auto& fd : mapFds)
      if (!testhost::TaskExists(fd.second)) return Fail("an ended thread's file is open");
    return Kept().Count() != 0 ? 0 : Fail("no new thread kept");
  });
  EXPECT_EQ(nStatus, 0);
}

// A descriptor unread for the stated time is closed at the next check; one
// read since is not.
TEST_F(KeptStatFiles, UnreadOnesAreClosed) {
  using hostsvc::CKeptStatFiles;
  ParkedThread thread("worker");
  const uint64_t nBefore = hostsvc::CoarseNowMs();
  ASSERT_TRUE(Read(OwnStat(thread.Tid())));
  const uint64_t nAfter = hostsvc::CoarseNowMs();
  Kept().CloseUnread(nBefore + CKeptStatFiles::kUnreadCloseMs - 1);
  EXPECT_EQ(Kept().Count(), 1u);
  EXPECT_GE(KeptFdOf(thread.Tid()), 0);
  Kept().CloseUnread(
      std::max(nAfter + CKeptStatFiles::kUnreadCloseMs,
               nBefore + CKeptStatFiles::kUnreadCloseMs - 1 + CKeptStatFiles::kCheckEveryMs));
  EXPECT_EQ(Kept().Count(), 0u);
  EXPECT_EQ(KeptFdOf(thread.Tid()), -1);
}

// --- pid namespaces ------------------------------------------------------------

// Writes strText to strPath; false when refused.
bool WriteFile(const std::string& strPath, const std::string& strText) {
  const int nFd = open(strPath.c_str(), O_WRONLY);
  if (nFd < 0) return false;
  const bool bOk =
      write(nFd, strText.data(), strText.size()) == static_cast<ssize_t>(strText.size());
  close(nFd);
  return bOk;
}

constexpr int kNoNamespaces = 77;

// In a child: a user namespace of its own, a mount namespace, and a pid
// namespace for its children, whose first child (pid 1 there) mounts /proc
// of that namespace and runs fnInside; then fnOutside runs in the child,
// which now sees a /proc of a pid namespace it is not in. Exit status of the
// child: kNoNamespaces when the machine refuses them, else what failed.
int InPidNamespace(const std::function<int()>& fnInside, const std::function<int()>& fnOutside) {
  return InChild([&] {
    const uid_t nUid = getuid();
    const gid_t nGid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID) != 0) return kNoNamespaces;
    if (!WriteFile("/proc/self/setgroups", "deny") ||
        !WriteFile("/proc/self/uid_map", "0 " + std::to_string(nUid) + " 1") ||
        !WriteFile("/proc/self/gid_map", "0 " + std::to_string(nGid) + " 1") ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return kNoNamespaces;
    int toOutside[2], toInside[2];
    if (pipe(toOutside) != 0 || pipe(toInside) != 0) return Fail("no pipes");
    const pid_t nInside = fork();
    if (nInside == 0) {
      close(toInside[1]);
      if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        _exit(kNoNamespaces);
      const char cResult = static_cast<char>(fnInside());
      // Stays until the outside is done, so that its /proc has a process.
      (void)!write(toOutside[1], &cResult, 1);
      char c;
      (void)!read(toInside[0], &c, 1);
      _exit(cResult);
    }
    close(toOutside[1]);
    char cInside = 1;
    if (nInside < 0) return Fail("no namespace child");
    // An end of file: it ended before it could tell, with its status.
    const bool bTold = read(toOutside[0], &cInside, 1) == 1;
    int nInsideStatus = -1;
    if (!bTold) {
      waitpid(nInside, &nInsideStatus, 0);
      return WIFEXITED(nInsideStatus) ? WEXITSTATUS(nInsideStatus)
                                      : Fail("the namespace child died");
    }
    const int nOutside = cInside == 0 ? fnOutside() : cInside;
    close(toInside[1]);
    waitpid(nInside, nullptr, 0);
    return nOutside;
  });
}

// A thread id that a new thread takes after the one that had it ended: the
// kept descriptor is of the one that ended, and the read gives the new
// thread's record. And a /proc of a pid namespace this process is not in:
// its /proc/<getpid()> is not this process, and /proc/self is no process.
TEST_F(KeptStatFiles, InPidNamespaces) {
  const int nStatus = InPidNamespace(
      [] {
        auto first = std::make_unique<ParkedThread>("first");
        const long nTid = first->Tid();
        if (!Read(OwnStat(nTid)) || Kept().Count() != 1) return Fail("the first is not kept");
        first->End();
        // The kernel hides an ended thread a little before it frees its id.
        std::unique_ptr<ParkedThread> pSecond;
        const bool bReused = testhost::WaitUntil([&] {
          pSecond.reset();
          if (!WriteFile("/proc/sys/kernel/ns_last_pid", std::to_string(nTid - 1))) return true;
          pSecond = std::make_unique<ParkedThread>("second");
          return pSecond->Tid() == nTid;
        });
        if (!pSecond) return kNoNamespaces;
        if (!bReused) return Fail("the id was not reused");
        Lines lLines;
        if (!Read(OwnStat(nTid), lLines) || lLines.empty() ||
            lLines[0].find("(second)") == std::string::npos)
          return Fail("the reused id reads as the thread that ended");
        ExpectSameAsPlainRead(OwnStat(nTid), kLimit);
        ExpectSameAsPlainRead(SelfStat(nTid), kLimit);
        return testing::Test::HasFailure() ? Fail("a read differs from a fresh open") : 0;
      },
      [] {
        const long nTid = syscall(SYS_gettid);
        for (const std::string& strPath :
             {OwnStat(nTid), SelfStat(nTid), StatPath(1, 1), SelfStat(1)}) {
          ExpectSameAsPlainRead(strPath, kLimit);
          ExpectSameAsPlainRead(strPath, kLimit);
        }
        if (testing::Test::HasFailure()) return Fail("a read differs from a fresh open");
        return Kept().Count() == 0 ? 0 : Fail("another namespace's thread is kept");
      });
  if (nStatus == kNoNamespaces) GTEST_SKIP() << "this machine gives no user and pid namespaces";
  EXPECT_EQ(nStatus, 0);
}

}  // namespace
