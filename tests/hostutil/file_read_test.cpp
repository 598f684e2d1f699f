// The host utility library's file read: lines within a limit, files of any
// size and kind read whole, and the descriptors it keeps of this process's
// task files giving what a fresh open gives, also after a fork or when the
// host closes or replaces them.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/QelUtil.h"
#include "hostsvc/Env.h"
#include "hostsvc/KeptStatFiles.h"
#include "tests/testhost/PlainRead.h"
#include "tests/testhost/Tasks.h"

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

}  // namespace
