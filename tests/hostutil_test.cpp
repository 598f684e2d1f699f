// The host utility library's file read, formatting, sleeping and logging,
// and the host services' promises about their callbacks: a replaced callee
// is waited for, and only it; a callback that calls back in neither hangs
// nor goes unreported.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/Monitor.h"
#include "host/QelUtil.h"
#include "hostsvc/Env.h"
#include "hostsvc/KeptStatFiles.h"
#include "hostsvc/Log.h"
#include "hostsvc/MsgTransmit.h"
#include "hostsvc/StopFlag.h"
#include "hostsvc/StreamWriter.h"
#include "hostsvc/Throttle.h"
#include "simhost/SimHost.h"
#include "tests/testhost/Capture.h"
#include "tests/testhost/PlainRead.h"
#include "tests/testhost/Tasks.h"

// The sleeps of the armed thread, recorded and answered here instead of by
// the kernel: each of the first t_nInterrupts returns as a signal would
// interrupt it, the next one as if it had slept its whole time.
namespace {

struct SleepCall {
  clockid_t nClock;
  int nFlags;  // TIMER_ABSTIME, or 0 for a relative sleep
  timespec request;
};

thread_local std::vector<SleepCall>* t_pSleeps = nullptr;
thread_local int t_nInterrupts = 0;

// EINTR for an interrupted sleep, else 0.
int RecordSleep(clockid_t nClock, int nFlags, const timespec* pRequest) {
  t_pSleeps->push_back({nClock, nFlags, *pRequest});
  if (t_nInterrupts == 0) return 0;
  --t_nInterrupts;
  return EINTR;
}

}  // namespace

extern "C" int clock_nanosleep(clockid_t nClock, int nFlags, const timespec* pRequest,
                               timespec* pRemain) {
  if (t_pSleeps) return RecordSleep(nClock, nFlags, pRequest);
  using Fn = int (*)(clockid_t, int, const timespec*, timespec*);
  static const Fn pReal = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "clock_nanosleep"));
  return pReal(nClock, nFlags, pRequest, pRemain);
}

extern "C" int nanosleep(const timespec* pRequest, timespec* pRemain) {
  if (t_pSleeps) {
    if (RecordSleep(CLOCK_MONOTONIC, 0, pRequest) == 0) return 0;
    if (pRemain) *pRemain = *pRequest;
    errno = EINTR;
    return -1;
  }
  using Fn = int (*)(const timespec*, timespec*);
  static const Fn pReal = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "nanosleep"));
  return pReal(pRequest, pRemain);
}

namespace {

using Lines = std::vector<std::string>;

// "line 00000\n" ... : n lines of 11 bytes.
std::string NumberedLines(int n) {
  std::string strText;
  char szLine[24];
  for (int i = 0; i < n; ++i) {
    snprintf(szLine, sizeof(szLine), "line %05d\n", i);
    strText += szLine;
  }
  return strText;
}

class FileLines : public testing::Test {
 protected:
  // Named by the process too: runs of the suite from other build trees may
  // share the temporary folder.
  std::string Write(const std::string& strContent) {
    std::string strPath = testing::TempDir() + "hostutil_test_" + std::to_string(getpid()) + "_" +
                          testing::UnitTest::GetInstance()->current_test_info()->name();
    std::ofstream(strPath, std::ios::binary) << strContent;
    return strPath;
  }
};

TEST_F(FileLines, SplitsAtNewlinesWithinTheLimit) {
  struct Case {
    const char* pszName;
    std::string strContent;
    unsigned int nLimit;
    Lines lExpected;
  };
  const Case cases[] = {
      {"ordinary", "a b\nc\n", 100, {"a b", "c"}},
      {"no final newline", "a\nlast", 100, {"a", "last"}},
      {"empty lines kept", "\n\nx\n", 100, {"", "", "x"}},
      {"empty file", "", 100, {}},
      {"limit inside a line", "hello\nworld\n", 8, {"hello", "wo"}},
      {"limit at a newline", "hello\nworld\n", 6, {"hello"}},
      {"limit zero", "hello\n", 0, {}},
  };
  for (const Case& c : cases) {
    Lines lLines;
    EXPECT_TRUE(hostsvc::ReadFileLinesFromDisk(Write(c.strContent), lLines, c.nLimit)) << c.pszName;
    EXPECT_EQ(lLines, c.lExpected) << c.pszName;
  }
}

// The stack buffer holds 4096 bytes; larger files go on in a heap buffer.
TEST_F(FileLines, FilesAroundAndBeyondTheStackBuffer) {
  struct Case {
    int nFileLines;
    unsigned int nLimit;
    size_t nExpectedLines;
    const char* pszLast;
  };
  const Case cases[] = {
      {372, 104857600, 372, "line 00371"},  // 4092 bytes
      {373, 104857600, 373, "line 00372"},  // 4103 bytes
      {2000, 104857600, 2000, "line 01999"},
      {2000, 4096, 373, "line"},  // the limit cuts line 372 at the stack buffer's end
      {2000, 10000, 910, "l"},    // a limit beyond the stack buffer
  };
  for (const Case& c : cases) {
    Lines lLines;
    ASSERT_TRUE(
        hostsvc::ReadFileLinesFromDisk(Write(NumberedLines(c.nFileLines)), lLines, c.nLimit));
    ASSERT_EQ(lLines.size(), c.nExpectedLines) << c.nFileLines << " lines, limit " << c.nLimit;
    EXPECT_EQ(lLines.front(), "line 00000");
    EXPECT_EQ(lLines.back(), c.pszLast) << c.nFileLines << " lines, limit " << c.nLimit;
  }
}

TEST_F(FileLines, MissingOrUnreadableIsFalse) {
  Lines lLines;
  EXPECT_FALSE(hostsvc::ReadFileLinesFromDisk(testing::TempDir() + "no/such/file", lLines, 100));
  EXPECT_FALSE(hostsvc::ReadFileLinesFromDisk("/proc/self", lLines, 100));  // a directory
  EXPECT_TRUE(lLines.empty());
}

// The kernel hands out /proc/cpuinfo in reads shorter than asked for before
// its end: only a read of 0 bytes ends a file.
TEST_F(FileLines, KernelFileInShortReadsIsReadWhole) {
  std::ifstream in("/proc/cpuinfo");
  size_t nExpected = 0;
  for (std::string strLine; std::getline(in, strLine);) ++nExpected;
  ASSERT_GT(nExpected, 0u);
  Lines lLines;
  ASSERT_TRUE(qel::CFileUtil::ReadFileLineToList("/proc/cpuinfo", lLines, 104857600));
  EXPECT_EQ(lLines.size(), nExpected);
}

using testhost::ExpectSameAsPlainRead;
using testhost::PlainRead;

// A child process that waits, asleep in a read of a pipe, until it is ended.
class WaitingChild {
 public:
  WaitingChild() {
    int fds[2];
    if (pipe(fds) != 0) return;
    m_nPid = fork();
    if (m_nPid == 0) {
      close(fds[1]);
      char c;
      _exit(static_cast<int>(read(fds[0], &c, 1)));
    }
    close(fds[0]);
    m_nWriteFd = fds[1];
    // Its files change until it sleeps in the read.
    testhost::WaitUntil([this] {
      std::ifstream stat("/proc/" + std::to_string(m_nPid) + "/stat");
      std::string strLine;
      std::getline(stat, strLine);
      return strLine.compare(strLine.rfind(')'), 3, ") S") == 0;
    });
  }
  ~WaitingChild() {
    if (m_nPid <= 0) return;
    close(m_nWriteFd);
    waitpid(m_nPid, nullptr, 0);
  }
  pid_t Pid() const { return m_nPid; }

 private:
  pid_t m_nPid = -1;
  int m_nWriteFd = -1;
};

std::string Proc(long nPid) { return "/proc/" + std::to_string(nPid); }
std::string TaskFile(long nPid, long nTid, const char* pszName) {
  return Proc(nPid) + "/task/" + std::to_string(nTid) + "/" + pszName;
}

// The descriptor that the host's read keeps of this process's /proc/<pid>;
// -1 when it keeps none.
int KeptProcDir() {
  const std::string strOwn = Proc(getpid());
  DIR* pDir = opendir("/proc/self/fd");
  int nFound = -1;
  while (dirent* pEntry = pDir ? readdir(pDir) : nullptr) {
    char szLink[64] = {};
    const std::string strFd = std::string("/proc/self/fd/") + pEntry->d_name;
    if (readlink(strFd.c_str(), szLink, sizeof(szLink) - 1) > 0 && strOwn == szLink &&
        atoi(pEntry->d_name) != dirfd(pDir))
      nFound = atoi(pEntry->d_name);
  }
  if (pDir) closedir(pDir);
  return nFound;
}

// The kept descriptor after two reads of strPath (the first may only find
// that the number it kept was closed), or -1.
int KeptAfterReading(const std::string& strPath) {
  for (int i = 0; i < 2; ++i) {
    Lines lLines;
    if (!qel::CFileUtil::ReadFileLineToList(strPath, lLines, 104857600)) return -1;
  }
  return KeptProcDir();
}

// The host's read opens a file below this process's task directory relative
// to a descriptor it keeps, and reads a stat file in one read: on every kind
// of file it reads as the plain read does.
TEST_F(FileLines, ReadsEveryKindOfFileAsThePlainReadDoes) {
  testhost::ParkedThread thread("w (1)");
  WaitingChild child;
  ASSERT_GT(child.Pid(), 0);
  const long nPid = getpid(), nTid = thread.Tid(), nChild = child.Pid();
  const unsigned int kLimit = 104857600;
  struct Case {
    std::string strPath;
    unsigned int nLimit;
  };
  // Files that change while the test reads them are left out: the running
  // threads' stat files, and every status file (its SigQ counts the signals
  // queued for the user, by any process).
  const Case cases[] = {
      {TaskFile(nPid, nTid, "stat"), kLimit},  // a thread's stat file, kept directory
      {TaskFile(nPid, nTid, "stat"), 10},      // cut by the limit
      {TaskFile(nPid, nTid, "stat"), 0},
      {TaskFile(nPid, nTid, "limits"), kLimit},  // many lines
      {TaskFile(nPid, nTid, "comm"), kLimit},
      {Proc(nPid) + "/limits", kLimit},
      {"/proc/self/task/" + std::to_string(nTid) + "/stat", kLimit},
      {TaskFile(nChild, nChild, "stat"), kLimit},  // another process's
      {TaskFile(nChild, nChild, "limits"), kLimit},
      {Proc(nChild) + "/stat", kLimit},
      {Proc(nChild) + "/limits", kLimit},
      {TaskFile(nPid, nChild, "stat"), kLimit},  // its thread under this pid: none
      {"/proc/0" + std::to_string(nPid) + "/task/" + std::to_string(nTid) + "/stat", kLimit},
      {TaskFile(nPid, nTid, "../stat"), kLimit},    // below the task directory: none
      {TaskFile(nPid, nTid, "."), kLimit},          // a directory
      {TaskFile(nPid, 999999999, "stat"), kLimit},  // no such thread
      {Proc(nPid) + "/task/" + std::to_string(nTid) + "//stat", kLimit},
      {"/proc/cpuinfo", kLimit},          // handed out in short reads
      {Write(NumberedLines(3)), kLimit},  // outside /proc
      {Write(NumberedLines(1000)), kLimit},
  };
  for (const Case& c : cases) ExpectSameAsPlainRead(c.strPath, c.nLimit);
}

// A pipe's writer hands its data over in pieces: only a read of 0 ends it.
TEST_F(FileLines, DataArrivingInPiecesIsReadWhole) {
  const std::string strFifo = testing::TempDir() + "hostutil_test_fifo_" + std::to_string(getpid());
  unlink(strFifo.c_str());
  ASSERT_EQ(mkfifo(strFifo.c_str(), 0600), 0);
  std::thread writer([&strFifo] {
    const int nFd = open(strFifo.c_str(), O_WRONLY);
    for (const char* pszPiece : {"first\n", "sec", "ond\n", "third"}) {
      EXPECT_GT(write(nFd, pszPiece, strlen(pszPiece)), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    close(nFd);
  });
  Lines lLines;
  EXPECT_TRUE(qel::CFileUtil::ReadFileLineToList(strFifo, lLines, 104857600));
  writer.join();
  unlink(strFifo.c_str());
  EXPECT_EQ(lLines, (Lines{"first", "second", "third"}));
}

// The child of a fork has its own pid: it must not read through the
// descriptor its parent kept, and does not keep that one open.
TEST_F(FileLines, AChildAfterForkReadsItsOwnFiles) {
  testhost::ParkedThread thread("hash)A");
  const std::string strParentStat = TaskFile(getpid(), thread.Tid(), "stat");
  ASSERT_GE(KeptAfterReading(strParentStat), 0);
  const std::string strParent = Proc(getpid());
  pid_t nChild = fork();
  ASSERT_GE(nChild, 0);
  if (nChild == 0) {
    // Exit status: bit 0 own stat differs, bit 1 parent's thread differs,
    // bit 2 the parent's directory still open.
    int nStatus = 0;
    auto same = [](const std::string& strPath) {
      Lines lRead, lPlain;
      const bool bRead = qel::CFileUtil::ReadFileLineToList(strPath, lRead, 104857600);
      return bRead && PlainRead(strPath, lPlain, 104857600) && lRead.size() == lPlain.size() &&
             !lRead.empty() &&
             lRead[0].substr(0, lRead[0].find(')')) == lPlain[0].substr(0, lPlain[0].find(')'));
    };
    if (!same(TaskFile(getpid(), getpid(), "stat"))) nStatus |= 1;
    if (!same(strParentStat)) nStatus |= 2;
    for (int nFd = 0; nFd < 1024; ++nFd) {
      char szLink[64] = {};
      const std::string strFd = "/proc/self/fd/" + std::to_string(nFd);
      if (readlink(strFd.c_str(), szLink, sizeof(szLink) - 1) > 0 && strParent == szLink)
        nStatus |= 4;
    }
    _exit(nStatus);
  }
  int nStatus = -1;
  ASSERT_EQ(waitpid(nChild, &nStatus, 0), nChild);
  ASSERT_TRUE(WIFEXITED(nStatus));
  EXPECT_EQ(WEXITSTATUS(nStatus), 0);
}

// Runs fn in a child of a fork; its exit status.
int InChild(const std::function<int()>& fn) {
  const pid_t nChild = fork();
  if (nChild == 0) _exit(fn());
  int nStatus = -1;
  if (nChild < 0 || waitpid(nChild, &nStatus, 0) != nChild || !WIFEXITED(nStatus)) return -1;
  return WEXITSTATUS(nStatus);
}

// The host closed the kept descriptor and its number went to a pipe: the
// child of a fork must not close the pipe as if it were the directory.
TEST_F(FileLines, AForkLeavesAFileAtTheKeptNumberOpen) {
  testhost::ParkedThread thread("worker");
  const int nKept = KeptAfterReading(TaskFile(getpid(), thread.Tid(), "stat"));
  ASSERT_GE(nKept, 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(dup2(fds[0], nKept), nKept);
  EXPECT_EQ(InChild([nKept] { return fcntl(nKept, F_GETFD) == -1 ? 1 : 0; }), 0);
  close(fds[0]);
  close(fds[1]);
  close(nKept);
}

// Descriptors open on this process's /proc/<pid>.
int KeptProcDirCount() {
  const std::string strOwn = Proc(getpid());
  int nCount = 0;
  for (int nFd = 0; nFd < 1024; ++nFd) {
    char szLink[64] = {};
    const std::string strFd = "/proc/self/fd/" + std::to_string(nFd);
    if (readlink(strFd.c_str(), szLink, sizeof(szLink) - 1) > 0 && strOwn == szLink) ++nCount;
  }
  return nCount;
}

// Reads this process's own stat file in each form in turn ("pid": by its
// pid, "self": through /proc/self). 0 when each read gave what the plain read
// gives and one descriptor of the directory is kept; 1: a read differed; 2:
// none or several are kept.
int ReadOwnStatFiles(const std::vector<std::string>& lForms) {
  const std::string strPid = std::to_string(getpid());
  for (const std::string& strForm : lForms) {
    const std::string strPath =
        "/proc/" + (strForm == "self" ? strForm : strPid) + "/task/" + strPid + "/stat";
    Lines lRead, lPlain;
    if (!qel::CFileUtil::ReadFileLineToList(strPath, lRead, 104857600) ||
        !PlainRead(strPath, lPlain, 104857600) || lRead.size() != 1 || lPlain.size() != 1 ||
        lRead[0].substr(0, lRead[0].find(')')) != lPlain[0].substr(0, lPlain[0].find(')')))
      return 1;
  }
  return KeptProcDirCount() == 1 ? 0 : 2;
}

// In a child of a fork, which has kept nothing yet: either form, and both in
// turn, keep one descriptor of the directory.
TEST_F(FileLines, OwnTaskFilesByPidOrSelfKeepOneDirectory) {
  const std::vector<std::string> cases[] = {{"pid"}, {"self"}, {"pid", "self", "pid", "self"}};
  for (const std::vector<std::string>& lForms : cases) {
    SCOPED_TRACE(lForms.size() > 1 ? "both in turn" : lForms[0]);
    EXPECT_EQ(InChild([&lForms] { return ReadOwnStatFiles(lForms); }), 0);
  }
}

// A host that closes the kept descriptor behind the library's back, or puts
// another file at its number: reads still give the file the path names.
TEST_F(FileLines, AKeptDescriptorClosedOrReplacedByTheHost) {
  testhost::ParkedThread thread("worker");
  WaitingChild child;
  ASSERT_GT(child.Pid(), 0);
  const std::string strStat = TaskFile(getpid(), thread.Tid(), "stat");
  const std::string strFile = Write(NumberedLines(2));
  const std::string strOther = Proc(child.Pid());
  struct Case {
    const char* pszName;
    std::function<int()> fnReplacement;  // opens what takes the number; -1 for none
  };
  const Case cases[] = {
      {"closed", [] { return -1; }},
      {"a regular file", [&] { return open(strFile.c_str(), O_RDONLY); }},
      {"another process's directory",
       [&] { return open(strOther.c_str(), O_RDONLY | O_DIRECTORY); }},
      {"its own directory again", [] { return open(Proc(getpid()).c_str(), O_RDONLY); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    const int nKept = KeptAfterReading(strStat);
    ASSERT_GE(nKept, 0);
    const int nReplacement = c.fnReplacement();
    if (nReplacement >= 0) {
      ASSERT_EQ(dup2(nReplacement, nKept), nKept);
      close(nReplacement);
    } else {
      close(nKept);
    }
    // The thread's stat file, kept open by the first read, would be read
    // again without the directory.
    hostsvc::CKeptStatFiles::Instance().CloseAll();
    ExpectSameAsPlainRead(strStat, 104857600);
    ExpectSameAsPlainRead(TaskFile(getpid(), child.Pid(), "stat"), 104857600);
    if (nReplacement >= 0) close(nKept);
  }
}

TEST(StrPrintf, MatchesSnprintf) {
  struct Case {
    const char* pszFormat;
    int nA, nB;
  };
  const Case cases[] = {
      {"/proc/%d/task/%d/stat", 4242, 4243},
      {"/proc/%d/task/%d/stat", 0, -1},
      {"%d%d", INT_MIN, INT_MAX},
      {"no conversion", 1, 2},
      {"", 1, 2},
      {"%5d|%-3d|", 7, 8},  // flags and widths
      {"%x %o", 255, 8},    // other conversions
      {"100%% %d", 1, 2},   // a literal percent sign
  };
  for (const Case& c : cases) {
    char szExpected[64];
    snprintf(szExpected, sizeof(szExpected), c.pszFormat, c.nA, c.nB);
    std::string strOut = "previous";
    EXPECT_TRUE(qel::CStringUtil::strprintf(strOut, c.pszFormat, c.nA, c.nB));
    EXPECT_EQ(strOut, szExpected) << c.pszFormat;
  }
}

TEST(StrPrintf, OtherArgumentsAndLongResults) {
  std::string strOut;
  qel::CStringUtil::strprintf(strOut, "%s:%ld:%d", "name", LONG_MIN, 5);
  EXPECT_EQ(strOut, "name:" + std::to_string(LONG_MIN) + ":5");
  const std::string strLong(300, 'x');
  qel::CStringUtil::strprintf(strOut, "%d/%s/%d", 1, strLong.c_str(), 2);
  EXPECT_EQ(strOut, "1/" + strLong + "/2");
  const std::string strLongFormat = strLong + "%d";  // only plain text and %d, beyond 256 bytes
  qel::CStringUtil::strprintf(strOut, strLongFormat.c_str(), -12);
  EXPECT_EQ(strOut, strLong + "-12");
}

// --- sleeping -------------------------------------------------------------

long long Nanos(const timespec& ts) { return ts.tv_sec * 1000000000LL + ts.tv_nsec; }

long long MonotonicNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return Nanos(ts);
}

// Every restart after a signal sleeps to the same absolute deadline on the
// monotonic clock, nMs after the call: interruptions cost no time. The
// sleeps are answered without sleeping, so no figure depends on the machine.
TEST(Msleep, SleepsToOneDeadlineThroughInterruptions) {
  struct Case {
    unsigned long nMs;
    int nInterrupts;
  };
  const Case cases[] = {{0, 0}, {1, 3}, {999, 1}, {1000, 5}, {2000, 2}, {123456, 50}};
  for (const Case& c : cases) {
    std::vector<SleepCall> lSleeps;
    const long long nBefore = MonotonicNanos();
    t_nInterrupts = c.nInterrupts;
    t_pSleeps = &lSleeps;
    qel::CToolUtil::msleep(c.nMs);
    t_pSleeps = nullptr;
    const long long nAfter = MonotonicNanos();
    ASSERT_EQ(lSleeps.size(), static_cast<size_t>(c.nInterrupts) + 1) << c.nMs << " ms";
    const long long nMsNanos = static_cast<long long>(c.nMs) * 1000000;
    for (const SleepCall& call : lSleeps) {
      EXPECT_EQ(call.nClock, CLOCK_MONOTONIC) << c.nMs << " ms";
      EXPECT_EQ(call.nFlags, TIMER_ABSTIME) << c.nMs << " ms: a relative sleep";
      EXPECT_LT(call.request.tv_nsec, 1000000000L) << c.nMs << " ms";
      EXPECT_EQ(Nanos(call.request), Nanos(lSleeps[0].request)) << c.nMs << " ms";
    }
    EXPECT_GE(Nanos(lSleeps[0].request), nBefore + nMsNanos) << c.nMs << " ms";
    EXPECT_LE(Nanos(lSleeps[0].request), nAfter + nMsNanos) << c.nMs << " ms";
  }
}

// --- logging ----------------------------------------------------------------

TEST(Log, MessagesOfAnyLengthArriveWhole) {
  testhost::LogCapture log;
  for (size_t nLen : {0, 1, 1022, 1023, 1024, 1025, 5000, 100000}) {
    const std::string strText(nLen, 'x');
    log.Clear();
    qel::CLogMessage::GetInstance().log(qel::QEL_LOG_INFO, __FILE__, __LINE__, "%s|",
                                        strText.c_str());
    const std::vector<hostsvc::LogRecord> lRecords = log.Records();
    ASSERT_EQ(lRecords.size(), 1u) << nLen;
    EXPECT_EQ(lRecords[0].strText.size(), nLen + 1);
    EXPECT_TRUE(lRecords[0].strText == strText + "|") << nLen;
  }
}

// A sink that logs, or replaces the sink, from inside its call: the logger
// holds its lock there, so the record goes to standard error and the
// replacement is refused, each marked.
TEST(Log, SinkThatCallsBackIntoTheLogger) {
  struct Case {
    const char* pszName;
    std::function<void()> inSink;
    const char* pszStderr;
  };
  const Case cases[] = {
      {"log", [] { qel::CLogMessage::GetInstance().WriteLogMessage("inner", qel::QEL_LOG_INFO); },
       "inner [logged inside the log sink]"},
      {"SetLogSink", [] { hostsvc::SetLogSink(nullptr); },
       "SetLogSink inside the log sink: refused"},
  };
  for (const Case& c : cases) {
    testhost::Recorder<std::string> sunk;
    hostsvc::SetLogSink([&](const hostsvc::LogRecord& record) {
      sunk.Add(record.strText);
      if (record.strText == "outer") c.inSink();
    });
    testing::internal::CaptureStderr();
    qel::CLogMessage::GetInstance().WriteLogMessage("outer", qel::QEL_LOG_INFO);
    qel::CLogMessage::GetInstance().WriteLogMessage("after", qel::QEL_LOG_INFO);
    // Standard error is written by its own thread.
    hostsvc::CStreamWriter::Standard(2).Drain(std::chrono::steady_clock::now() +
                                              std::chrono::seconds(60));
    const std::string strStderr = testing::internal::GetCapturedStderr();
    hostsvc::SetLogSink(nullptr);
    EXPECT_EQ(sunk.Items(), (std::vector<std::string>{"outer", "after"})) << c.pszName;
    EXPECT_NE(strStderr.find(c.pszStderr), std::string::npos) << c.pszName << ": " << strStderr;
  }
}

// Standard error on a pipe that is full and that nobody reads: a log call
// without a sink still returns at once, the lines beyond the queue's room are
// dropped and counted, and once the pipe is read the rest comes out, with a
// line that says how many were lost.
TEST(Log, BlockedStandardErrorNeverHoldsALogCall) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fcntl(fds[1], F_SETPIPE_SZ, 4096);
  ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  const std::string strFill(4096, '-');
  while (write(fds[1], strFill.data(), strFill.size()) > 0) {
  }
  ASSERT_EQ(fcntl(fds[1], F_SETFL, 0), 0);
  fflush(stderr);
  const int nSaved = dup(2);
  ASSERT_EQ(dup2(fds[1], 2), 2);
  hostsvc::CStreamWriter& writer = hostsvc::CStreamWriter::Standard(2);
  const uint64_t nDroppedBefore = writer.Dropped();
  // Twice the queue's room, from a thread of its own: before the writer had
  // a thread, the first line blocked it for good.
  const std::string strLine(1000, 'x');
  std::atomic<bool> bLogged{false};
  std::thread logger([&] {
    for (size_t i = 0; i < 2 * hostsvc::CStreamWriter::kMaxQueuedBytes / strLine.size(); ++i)
      qel::CLogMessage::GetInstance().WriteLogMessage(strLine, qel::QEL_LOG_INFO);
    bLogged = true;
  });
  for (int i = 0; i < 600 && !bLogged; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const bool bReturned = bLogged;
  // Read what comes, to the end, whatever the outcome.
  std::string strRead;
  std::thread reader([&] {
    char szBuf[65536];
    for (ssize_t n; (n = read(fds[0], szBuf, sizeof(szBuf))) > 0;) strRead.append(szBuf, n);
  });
  logger.join();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  EXPECT_TRUE(writer.Drain(deadline));
  qel::CLogMessage::GetInstance().WriteLogMessage("after", qel::QEL_LOG_INFO);
  EXPECT_TRUE(writer.Drain(deadline));
  dup2(nSaved, 2);
  close(nSaved);
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_TRUE(bReturned);
  const uint64_t nDropped = writer.Dropped() - nDroppedBefore;
  EXPECT_GT(nDropped, 0u);
  EXPECT_NE(strRead.find("[" + std::to_string(nDropped) +
                         " lines dropped: standard error was blocked]\n"),
            std::string::npos);
  EXPECT_NE(strRead.find(" after\n"), std::string::npos);
}

// --- the monitor -------------------------------------------------------------

// A host that makes a monitor of its own beside the library's: the shared
// pointer stays on the library's one, also once the second is destroyed, and
// the log says why the second never hears from the module.
TEST(Monitor, ASecondMonitorLeavesTheSharedOne) {
  CMonitor* pShared = CSingleton<CMonitor>::m_pInstance;
  ASSERT_NE(pShared, nullptr);
  testhost::LogCapture log;
  {
    CMonitor second;
    EXPECT_EQ(CSingleton<CMonitor>::m_pInstance, pShared);
  }
  EXPECT_EQ(CSingleton<CMonitor>::m_pInstance, pShared);
  EXPECT_EQ(log.Count("CMonitor: the process has its monitor already "
                      "(CSingleton<CMonitor>::m_pInstance); the module does not see this one"),
            1);
}

// --- stop flag -----------------------------------------------------------------

// A sleep of any length ends when the flag is set, and not before: also one
// whose end lies beyond the clock's range.
TEST(StopFlag, LongSleepsEndAtStopOnly) {
  using Duration = hostsvc::CStopFlag::Clock::duration;
  const Duration spans[] = {Duration::max(), Duration::max() / 2};
  for (Duration span : spans) {
    SCOPED_TRACE(span.count());
    hostsvc::CStopFlag flag;
    std::atomic<bool> bReturned{false};
    bool bSlept = true;
    std::thread sleeper([&] {
      bSlept = flag.SleepFor(span);
      bReturned = true;
    });
    // Only a sleep that ends early returns meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(bReturned.load()) << "returned before Stop";
    flag.Stop();
    sleeper.join();
    EXPECT_FALSE(bSlept);
    EXPECT_FALSE(flag.SleepFor(span)) << "a set flag ends the sleep at once";
  }
}

// A span already over (zero or negative) returns at once, true unless set.
TEST(StopFlag, SpansAlreadyOver) {
  using Duration = hostsvc::CStopFlag::Clock::duration;
  const Duration spans[] = {Duration::zero(), -std::chrono::seconds(1), Duration::min()};
  for (Duration span : spans) {
    hostsvc::CStopFlag flag;
    EXPECT_TRUE(flag.SleepFor(span)) << span.count();
    flag.Stop();
    EXPECT_FALSE(flag.SleepFor(span)) << span.count();
  }
}

// --- sent recorders ------------------------------------------------------------

// Recorders of one transmitter made and destroyed in any order: each records
// what is sent while it lives, and a message sent with none alive is not
// taken.
TEST(SentRecorder, EveryLiveRecorderRecordsInAnyOrder) {
  struct Case {
    const char* pszName;
    bool bDestroyFirst;  // A, then B, then A destroyed (else B destroyed)
  };
  const Case cases[] = {{"A, B, A destroyed", true}, {"A, B, B destroyed", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    hostsvc::CMsgTransmit transmit;
    auto pA = std::make_unique<hostsvc::CSentRecorder>(transmit);
    EXPECT_TRUE(transmit.TransmitMsg("T", "1", "", 0, 0));
    auto pB = std::make_unique<hostsvc::CSentRecorder>(transmit);
    EXPECT_TRUE(transmit.TransmitMsg("T", "2", "", 0, 0));
    std::unique_ptr<hostsvc::CSentRecorder>& pGone = c.bDestroyFirst ? pA : pB;
    std::unique_ptr<hostsvc::CSentRecorder>& pLeft = c.bDestroyFirst ? pB : pA;
    const size_t nLeftBefore = pLeft->Sent().size();
    pGone.reset();
    EXPECT_TRUE(transmit.TransmitMsg("T", "3", "", 0, 0));
    const std::vector<hostsvc::SentMsg> lLeft = pLeft->Take();
    ASSERT_EQ(lLeft.size(), nLeftBefore + 1);
    EXPECT_EQ(lLeft.back().strBody, "3");
    pLeft.reset();
    EXPECT_FALSE(transmit.TransmitMsg("T", "4", "", 0, 0));
    transmit.SetListener(nullptr);
  }
}

// Each recorder of its own transmitter; the default transmitter's recorder
// hears nothing sent elsewhere.
TEST(SentRecorder, RecordsItsOwnTransmitterOnly) {
  hostsvc::CMsgTransmit one, other;
  hostsvc::CSentRecorder oneSent(one), otherSent(other), defaultSent;
  one.TransmitMsg("T", "one", "", 0, 0);
  other.TransmitMsg("T", "other", "", 0, 0);
  ASSERT_EQ(oneSent.Sent().size(), 1u);
  EXPECT_EQ(oneSent.Sent()[0].strBody, "one");
  ASSERT_EQ(otherSent.Sent().size(), 1u);
  EXPECT_EQ(otherSent.Sent()[0].strBody, "other");
  EXPECT_TRUE(defaultSent.Sent().empty());
}

// --- replacing a callee while calls run ---------------------------------------

// Where the first call to arrive stops until the test opens it; the calls
// after it pass. Thread-safe.
class Gate {
 public:
  void Pass() {
    hostsvc::CMutexLock lock(&m_mutex);
    if (m_nEntered++ != 0) return;
    m_cv.SignalAll();
    while (!m_bOpen) m_cv.Wait(m_mutex);
  }
  bool Entered() {
    hostsvc::CMutexLock lock(&m_mutex);
    return m_nEntered != 0;
  }
  // False when no call arrived within a time that only a hang exceeds.
  bool WaitEntered() {
    const auto deadline = hostsvc::CCondVar::Clock::now() + std::chrono::seconds(10);
    hostsvc::CMutexLock lock(&m_mutex);
    while (m_nEntered == 0 && m_cv.WaitUntil(m_mutex, deadline)) {
    }
    return m_nEntered != 0;
  }
  void Open() {
    hostsvc::CMutexLock lock(&m_mutex);
    m_bOpen = true;
    m_cv.SignalAll();
  }

 private:
  hostsvc::CMutex m_mutex;
  hostsvc::CCondVar m_cv;
  int m_nEntered SYSWATCH_GUARDED_BY(m_mutex) = 0;
  bool m_bOpen SYSWATCH_GUARDED_BY(m_mutex) = false;
};

// A service that calls a callee which the test replaces.
class CalleeHost {
 public:
  virtual ~CalleeHost() = default;
  // Installs, in place of the current one, a callee that runs body.
  virtual void Install(std::function<void()> body) = 0;
  // One call of the callee installed.
  virtual void Call() = 0;
};

class ListenerHost : public CalleeHost {
 public:
  ~ListenerHost() override { m_transmit.SetListener(nullptr); }
  void Install(std::function<void()> body) override {
    m_transmit.SetListener([body](const hostsvc::SentMsg&) { return body(), true; });
  }
  void Call() override { m_transmit.TransmitMsg("T", "", "", 0, 0); }

 private:
  hostsvc::CMsgTransmit m_transmit;
};

// A face whose every query runs body.
class BodyFace : public CSysIntf {
 public:
  explicit BodyFace(std::function<void()> body) : m_body(std::move(body)) {}
  void GetHighCpuUsageThread(long&, unsigned int&) override { m_body(); }
  void GetThreadsCpuUsage(std::list<CSysThreadsCpuUsage>&) override { m_body(); }
  bool IsThreadCpuOverLoad(long, unsigned int&) override { return m_body(), false; }
  long GetCurrThreadId() override { return m_body(), 0; }

 private:
  const std::function<void()> m_body;
};

CMonitor& Monitor() { return *CSingleton<CMonitor>::m_pInstance; }

class FaceHost : public CalleeHost {
 public:
  ~FaceHost() override { Monitor().SetSysIntf(nullptr); }
  void Install(std::function<void()> body) override {
    m_lFaces.emplace_back(std::move(body));  // installs come one at a time
    Monitor().SetSysIntf(&m_lFaces.back());
  }
  void Call() override {
    Monitor().Query([](CSysIntf& face) { face.GetCurrThreadId(); });
  }

 private:
  std::list<BodyFace> m_lFaces;
};

class SleepHookHost : public CalleeHost {
 public:
  ~SleepHookHost() override { m_host.SetOnSleep(nullptr); }
  void Install(std::function<void()> body) override {
    m_host.SetOnSleep([body](unsigned long) { body(); });
  }
  void Call() override { qel::CToolUtil::msleep(1); }

 private:
  simhost::SimHost m_host;
};

// One service of the replacement tests: its name, and how to make it.
struct CalleeCase {
  const char* pszName;
  std::function<std::unique_ptr<CalleeHost>()> make;
};

// One call is inside the old callee while steady traffic goes on: the
// replacement installs the new callee at once, and returns as soon as the
// old callee's call ends, while a call of the new one still runs.
TEST(Replace, WaitsForTheReplacedCalleeOnly) {
  const CalleeCase cases[] = {
      {"transmitter listener", [] { return std::make_unique<ListenerHost>(); }},
      {"monitor face", [] { return std::make_unique<FaceHost>(); }},
      {"simulated host's sleep hook", [] { return std::make_unique<SleepHookHost>(); }},
  };
  for (const CalleeCase& c : cases) {
    std::unique_ptr<CalleeHost> pHost = c.make();
    Gate oldCallee, newCallee, replaced;
    pHost->Install([&] { oldCallee.Pass(); });
    std::thread inOld([&] { pHost->Call(); });
    ASSERT_TRUE(oldCallee.WaitEntered()) << c.pszName;
    std::thread replacer([&] {
      pHost->Install([&] { newCallee.Pass(); });
      replaced.Pass();
    });
    std::thread traffic([&] {
      while (!newCallee.Entered()) {
        pHost->Call();
        std::this_thread::yield();
      }
    });
    EXPECT_TRUE(newCallee.WaitEntered()) << c.pszName << ": the new callee is not called meanwhile";
    oldCallee.Open();
    EXPECT_TRUE(replaced.WaitEntered())
        << c.pszName << ": the replacement waits for the new callee";
    newCallee.Open();
    replaced.Open();
    inOld.join();
    replacer.join();
    traffic.join();
  }
}

// A handler that runs body.
class BodyHandler : public IProtocolHandler {
 public:
  explicit BodyHandler(std::function<void()> body) : m_body(std::move(body)) {}
  void handler(const std::string&) override { m_body(); }

 private:
  const std::function<void()> m_body;
};

// The handler of one type, replaced by registering the new one and
// unregistering the old.
class HandlerHost : public CalleeHost {
 public:
  ~HandlerHost() override { m_transmit.UnRegisterProtocolHandler("T", m_pHandler.get()); }
  void Install(std::function<void()> body) override {
    auto pNew = std::make_unique<BodyHandler>(std::move(body));
    m_transmit.RegisterProtocolHandler("T", pNew.get());
    if (m_pHandler) m_transmit.UnRegisterProtocolHandler("T", m_pHandler.get());
    m_pHandler = std::move(pNew);  // no delivery runs in the old one any more
  }
  void Call() override { m_transmit.DeliverMsg("T", ""); }

 private:
  hostsvc::CMsgTransmit m_transmit;
  std::unique_ptr<BodyHandler> m_pHandler;
};

// Threads call without pause while one thread replaces the callee again and
// again: no call of a callee runs, or starts, once its replacement has
// returned (each callee checks its own mark, set then, when it starts and
// when it ends).
TEST(Replace, SteadyCallsNeverMeetAReplacedCallee) {
  const CalleeCase cases[] = {
      {"transmitter listener", [] { return std::make_unique<ListenerHost>(); }},
      {"transmitter handler", [] { return std::make_unique<HandlerHost>(); }},
      {"monitor face", [] { return std::make_unique<FaceHost>(); }},
      {"simulated host's sleep hook", [] { return std::make_unique<SleepHookHost>(); }},
  };
  constexpr int kReplacements = 2000;
  constexpr int kCallers = 3;
  for (const CalleeCase& c : cases) {
    std::unique_ptr<CalleeHost> pHost = c.make();
    std::list<std::atomic<bool>> lReplaced;  // one mark per callee, in place
    std::atomic<int> nLate{0};
    auto install = [&] {
      std::atomic<bool>& bReplaced = lReplaced.emplace_back(false);
      pHost->Install([&bReplaced, &nLate] {
        if (bReplaced) ++nLate;
        std::this_thread::yield();
        if (bReplaced) ++nLate;
      });
    };
    install();
    std::atomic<bool> bStop{false};
    std::vector<std::thread> lCallers;
    lCallers.reserve(kCallers);
    for (int i = 0; i < kCallers; ++i) {
      lCallers.emplace_back([&] {
        while (!bStop) pHost->Call();
      });
    }
    for (int i = 0; i < kReplacements; ++i) {
      std::atomic<bool>& bOld = lReplaced.back();
      install();
      bOld = true;
    }
    bStop = true;
    for (std::thread& caller : lCallers) caller.join();
    EXPECT_EQ(nLate, 0) << c.pszName;
  }
}

// Where two calls wait until both have arrived.
class Meeting {
 public:
  void Arrive() {
    hostsvc::CMutexLock lock(&m_mutex);
    ++m_nArrived;
    m_cv.SignalAll();
    while (m_nArrived < 2) m_cv.Wait(m_mutex);
  }

 private:
  hostsvc::CMutex m_mutex;
  hostsvc::CCondVar m_cv;
  int m_nArrived SYSWATCH_GUARDED_BY(m_mutex) = 0;
};

// Two calls of one listener that each replace it, at once: neither waits for
// the other's call, which is as stuck as its own.
TEST(Replace, TwoCallsReplacingTheirCalleeAtOnce) {
  hostsvc::CMsgTransmit transmit;
  Meeting meeting;
  transmit.SetListener([&](const hostsvc::SentMsg&) {
    meeting.Arrive();
    transmit.SetListener([](const hostsvc::SentMsg&) { return false; });
    return true;
  });
  testhost::LogCapture log;
  std::thread other([&] { EXPECT_TRUE(transmit.TransmitMsg("T", "", "", 0, 0)); });
  EXPECT_TRUE(transmit.TransmitMsg("T", "", "", 0, 0));
  other.join();
  EXPECT_FALSE(transmit.TransmitMsg("T", "", "", 0, 0));
  EXPECT_EQ(log.Count("CMsgTransmit::SetListener inside a listener: returns while that call runs"),
            2);
  transmit.SetListener(nullptr);
}

// --- delivering to the handlers of a type ------------------------------------------

// A handler that notes its name in a shared list, then runs its action.
class NamedHandler : public IProtocolHandler {
 public:
  NamedHandler(const char* pszName, std::vector<std::string>& lCalls)
      : m_pszName(pszName), m_lCalls(lCalls) {}
  void handler(const std::string&) override {
    m_lCalls.push_back(m_pszName);
    if (m_action) m_action();
  }
  std::function<void()> m_action;

 private:
  const char* const m_pszName;
  std::vector<std::string>& m_lCalls;
};

// A delivery reaches the handlers of its type that were registered when it
// started, in the order registered, but those unregistered before their
// turn; what an earlier handler changes shows in the next delivery.
TEST(Deliver, ToTheHandlersListedWhenItStarts) {
  struct Case {
    const char* pszName;
    // Given the transmitter and the handlers a, b (type "T") and d (not
    // registered), sets a's action.
    std::function<void(hostsvc::CMsgTransmit&, NamedHandler&, NamedHandler&, NamedHandler&)> arm;
    std::vector<std::string> lFirst, lSecond;  // the handlers two deliveries reach
  };
  const Case cases[] = {
      {"nothing changes",
       [](hostsvc::CMsgTransmit&, NamedHandler&, NamedHandler&, NamedHandler&) {},
       {"a", "b"},
       {"a", "b"}},
      {"a unregisters b",
       [](hostsvc::CMsgTransmit& t, NamedHandler& a, NamedHandler& b, NamedHandler&) {
         a.m_action = [&t, &b] { t.UnRegisterProtocolHandler("T", &b); };
       },
       {"a"},
       {"a"}},
      {"a unregisters itself",
       [](hostsvc::CMsgTransmit& t, NamedHandler& a, NamedHandler&, NamedHandler&) {
         a.m_action = [&t, &a] { t.UnRegisterProtocolHandler("T", &a); };
       },
       {"a", "b"},
       {"b"}},
      {"a registers d",
       [](hostsvc::CMsgTransmit& t, NamedHandler& a, NamedHandler&, NamedHandler& d) {
         a.m_action = [&t, &d] { t.RegisterProtocolHandler("T", &d); };
       },
       {"a", "b"},
       {"a", "b", "d"}},
      {"a unregisters b and registers it again",
       [](hostsvc::CMsgTransmit& t, NamedHandler& a, NamedHandler& b, NamedHandler&) {
         a.m_action = [&t, &b] {
           t.UnRegisterProtocolHandler("T", &b);
           t.RegisterProtocolHandler("T", &b);
         };
       },
       {"a"},
       {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    testhost::LogCapture log;
    hostsvc::CMsgTransmit transmit;
    std::vector<std::string> lCalls;
    NamedHandler a("a", lCalls), b("b", lCalls), other("other", lCalls), d("d", lCalls);
    ASSERT_TRUE(transmit.RegisterProtocolHandler("T", &a));
    ASSERT_TRUE(transmit.RegisterProtocolHandler("U", &other));
    ASSERT_TRUE(transmit.RegisterProtocolHandler("T", &b));
    c.arm(transmit, a, b, d);
    EXPECT_TRUE(transmit.DeliverMsg("T", "x"));
    EXPECT_EQ(lCalls, c.lFirst);
    lCalls.clear();
    a.m_action = nullptr;
    EXPECT_TRUE(transmit.DeliverMsg("T", "x"));
    EXPECT_EQ(lCalls, c.lSecond);
    lCalls.clear();
    EXPECT_FALSE(transmit.DeliverMsg("V", "x"));
    EXPECT_TRUE(lCalls.empty());
    for (NamedHandler* p : {&a, &b, &d}) transmit.UnRegisterProtocolHandler("T", p);
    transmit.UnRegisterProtocolHandler("U", &other);
    EXPECT_EQ(transmit.RegisteredCount(), 0u);
  }
}

// --- calling back in from inside a callback --------------------------------------

class SelfUnregisteringHandler : public IProtocolHandler {
 public:
  explicit SelfUnregisteringHandler(hostsvc::CMsgTransmit& transmit) : m_transmit(transmit) {}
  void handler(const std::string&) override {
    m_bUnregistered = m_transmit.UnRegisterProtocolHandler("T", this);
  }
  bool m_bUnregistered = false;

 private:
  hostsvc::CMsgTransmit& m_transmit;
};

// Each call below would wait for the callback it is made from. It returns,
// does what it can without that wait, and says so in the log.
TEST(CallBackIn, ReturnsAndSaysSo) {
  struct Case {
    const char* pszName;
    std::function<void()> run;  // makes the call from inside a callback, checks the outcome
    const char* pszLog;
  };
  const Case cases[] = {
      {"SetListener inside a listener",
       [] {
         hostsvc::CMsgTransmit transmit;
         transmit.SetListener([&](const hostsvc::SentMsg&) {
           transmit.SetListener([](const hostsvc::SentMsg&) { return false; });
           return true;
         });
         EXPECT_TRUE(transmit.TransmitMsg("T", "", "", 0, 0));
         EXPECT_FALSE(transmit.TransmitMsg("T", "", "", 0, 0));  // the new listener answers
         transmit.SetListener(nullptr);
       },
       "CMsgTransmit::SetListener inside a listener: returns while that call runs"},
      {"UnRegisterProtocolHandler inside a delivery to that handler",
       [] {
         hostsvc::CMsgTransmit transmit;
         SelfUnregisteringHandler handler(transmit);
         ASSERT_TRUE(transmit.RegisterProtocolHandler("T", &handler));
         EXPECT_TRUE(transmit.DeliverMsg("T", "x"));
         EXPECT_TRUE(handler.m_bUnregistered);
         EXPECT_EQ(transmit.RegisteredCount(), 0u);
         EXPECT_FALSE(transmit.DeliverMsg("T", "x"));
       },
       "CMsgTransmit::UnRegisterProtocolHandler inside a delivery to that handler: returns "
       "while that delivery runs"},
      {"SetSysIntf inside a query",
       [] {
         BodyFace face([] { Monitor().SetSysIntf(nullptr); });
         Monitor().SetSysIntf(&face);
         EXPECT_TRUE(Monitor().Query([](CSysIntf& f) { f.GetCurrThreadId(); }));
         EXPECT_FALSE(Monitor().Query([](CSysIntf&) {}));  // withdrawn
       },
       "CMonitor::SetSysIntf inside a query: returns while that query runs"},
      {"SetSleepRatioListener inside the sleep-ratio listener",
       [] {
         std::vector<unsigned int> lSeen;
         hostsvc::SetSleepRatioListener([&](unsigned int nRatio) {
           lSeen.push_back(nRatio);
           if (lSeen.size() == 1) hostsvc::SetSleepRatioListener(nullptr);
         });
         qel::CThreadUtil::SetSleepRatio(2);
         qel::CThreadUtil::SetSleepRatio(4);  // still heard: the removal was refused
         hostsvc::SetSleepRatioListener(nullptr);
         EXPECT_EQ(lSeen, (std::vector<unsigned int>{2, 4}));
         qel::CThreadUtil::SetSleepRatio(1);
       },
       "SetSleepRatioListener inside the sleep-ratio listener: refused"},
      {"SetSleepRatio inside the sleep-ratio listener",
       [] {
         std::vector<unsigned int> lSeen;
         hostsvc::SetSleepRatioListener([&](unsigned int nRatio) {
           lSeen.push_back(nRatio);
           qel::CThreadUtil::SetSleepRatio(nRatio + 1);
         });
         qel::CThreadUtil::SetSleepRatio(4);
         hostsvc::SetSleepRatioListener(nullptr);
         EXPECT_EQ(hostsvc::SleepRatio(), 5u);
         EXPECT_EQ(lSeen, (std::vector<unsigned int>{4}));
         qel::CThreadUtil::SetSleepRatio(1);
       },
       "SetSleepRatio inside the sleep-ratio listener: not told to it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    testhost::LogCapture log;
    c.run();
    EXPECT_EQ(log.Count(c.pszLog), 1);
    EXPECT_EQ(log.Records().size(), 1u);
  }
}

}  // namespace
