// The environment: the real one, the one in use, the real file read; and
// the file utility of the host's utility library (qel::CFileUtil), which
// reads through the environment.
#include "hostsvc/Env.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/QelUtil.h"
#include "hostsvc/KeptStatFiles.h"

namespace hostsvc {

namespace {

Env g_realEnv;
std::atomic<Env*> g_pEnv{&g_realEnv};

// Reads until end of file or nCap bytes into pBuf. Returns the bytes read,
// or -1 on a read error. bWhole: the file is one the kernel hands out whole
// in one read that has room for it, so that a first read that stops short
// of nCap at the end of a line needs no second read to see the end.
ssize_t ReadUpTo(int nFd, char* pBuf, size_t nCap, bool bWhole = false) {
  size_t nDone = 0;
  while (nDone < nCap) {
    ssize_t n = read(nFd, pBuf + nDone, nCap - nDone);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    const bool bFirst = nDone == 0;
    nDone += static_cast<size_t>(n);
    if (bWhole && bFirst && nDone < nCap && pBuf[nDone - 1] == '\n') break;
  }
  return static_cast<ssize_t>(nDone);
}

// Whether psz begins with the literal szPrefix; pszRest then points past it.
template <size_t N>
bool SkipPrefix(const char* psz, const char (&szPrefix)[N], const char*& pszRest) {
  for (size_t i = 0; i + 1 < N; ++i)
    if (psz[i] != szPrefix[i]) return false;
  pszRest = psz + N - 1;
  return true;
}

// The parts of a path "/proc/<pid>/task/<tid>/<name>" or
// "/proc/self/task/<tid>/<name>" (no other form): the pid as the kernel reads
// it (kSelf for "self"), "task/<tid>/<name>", and the thread's id when the
// file is its stat file and the id is written as the kernel takes it (else
// 0).
struct TaskPath {
  int nPid;
  const char* pszRest;
  int nStatTid;
};

constexpr int kSelf = 0;  // no pid: the kernel takes none with a leading zero

// Where the component that starts at p ends (at '/' or the end); false when
// it is empty, "." or "..".
bool Component(const char* p, const char*& pEnd) {
  for (pEnd = p; *pEnd && *pEnd != '/';) ++pEnd;
  const size_t nLen = static_cast<size_t>(pEnd - p);
  return nLen != 0 && !(p[0] == '.' && (nLen == 1 || (nLen == 2 && p[1] == '.')));
}

// The number that p begins with, as the kernel takes a pid or a thread id
// from a path: no leading zeros, up to INT_MAX; p then points past it. 0
// when there is none.
int KernelNumber(const char*& p) {
  if (*p < '1' || *p > '9') return 0;
  long n = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    n = n * 10 + (*p - '0');
    if (n > INT_MAX) return 0;
  }
  return static_cast<int>(n);
}

bool SplitTaskPath(const char* pszPath, TaskPath& parts) {
  const char* p;
  if (!SkipPrefix(pszPath, "/proc/", p)) return false;
  int nPid = kSelf;
  if (!SkipPrefix(p, "self", p) && (nPid = KernelNumber(p)) == 0) return false;
  parts = {nPid, p + 1, 0};
  const char *pTid, *pEnd;
  if (!SkipPrefix(p, "/task/", pTid) || !Component(pTid, pEnd) || *pEnd != '/') return false;
  const char* pName = pEnd + 1;
  if (!Component(pName, pEnd) || *pEnd != '\0') return false;
  const char* pAfterTid = pTid;
  const int nTid = KernelNumber(pAfterTid);
  if (*pAfterTid == '/' && strcmp(pName, "stat") == 0) parts.nStatTid = nTid;
  return true;
}

// A thread's or a process's stat file under /proc: one line that the kernel
// formats whole on each read from its start.
bool IsStatFile(const char* pszPath) {
  const char *p, *pEnd;
  if (!SkipPrefix(pszPath, "/proc/", p) || !Component(p, pEnd) || *pEnd != '/') return false;
  p = pEnd + 1;
  if (SkipPrefix(p, "task/", p)) {
    if (!Component(p, pEnd) || *pEnd != '/') return false;
    p = pEnd + 1;
  }
  return strcmp(p, "stat") == 0;
}

// This process's /proc/<pid>, kept open so that a file below its task
// directory opens relative to it: the kernel then walks only the rest of
// the path. One entry for the process, pid << 32 | descriptor, 0 for none,
// changed without a lock. A descriptor once kept is never closed while
// threads may use it: only in the child of a fork, which has one thread.
// Forgotten, not closed, when a file it should lead to opens by its full
// path but not through it (the host closed it behind our back, and the
// number may be another file's now).
std::atomic<uint64_t> g_procDir{0};
// The inode and device of the kept directory, so that the child of a fork
// closes its copy only if that number is still the directory. Written before
// an entry is published; any entry's directory has the same ones.
std::atomic<uint64_t> g_nProcDirIno{0};
std::atomic<uint64_t> g_nProcDirDev{0};

int PidOf(uint64_t nEntry) { return static_cast<int>(nEntry >> 32); }
int FdOf(uint64_t nEntry) { return static_cast<int>(nEntry & 0xffffffffu); }

// The child of a fork has another pid: its parent's directory is of no use.
// The number may be another file's by now, if the host closed ours.
void DropInChild() {
  const uint64_t nEntry = g_procDir.exchange(0);
  struct stat st;
  if (nEntry != 0 && fstat(FdOf(nEntry), &st) == 0 &&
      static_cast<uint64_t>(st.st_ino) == g_nProcDirIno.load() &&
      static_cast<uint64_t>(st.st_dev) == g_nProcDirDev.load())
    close(FdOf(nEntry));
}

// The pid by which /proc names this process (a /proc of another pid
// namespace numbers processes otherwise than getpid()); 0 when unknown.
int ProcSelfPid() {
  char szSelf[16];
  const ssize_t nLen = readlink("/proc/self", szSelf, sizeof(szSelf) - 1);
  if (nLen <= 0) return 0;
  szSelf[nLen] = '\0';
  char* pEnd;
  const long nPid = strtol(szSelf, &pEnd, 10);
  return *pEnd == '\0' && nPid > 0 && nPid <= INT_MAX ? static_cast<int>(nPid) : 0;
}

// The kept entry of /proc/<nPid> (nPid kSelf: this process's own, whatever
// /proc numbers it), kept now if need be; 0 when nPid is not this process
// or its directory does not open.
uint64_t OwnProcEntry(int nPid) {
  uint64_t nEntry = g_procDir.load(std::memory_order_acquire);
  if (nPid == kSelf) {
    // Mostly /proc/self is /proc/<getpid()>: then no readlink is needed.
    const int nOwn = getpid();
    if (nEntry != 0 && PidOf(nEntry) == nOwn) return nEntry;
    nPid = ProcSelfPid();
    if (nPid == kSelf) return 0;
    if (nEntry != 0 && PidOf(nEntry) == nPid) return nEntry;
  } else {
    if (nEntry != 0 && PidOf(nEntry) == nPid) return nEntry;
    if (nPid != getpid() || ProcSelfPid() != nPid) return 0;
  }
  static const int s_nAtFork = pthread_atfork(nullptr, nullptr, DropInChild);
  (void)s_nAtFork;
  char szDir[32];
  snprintf(szDir, sizeof(szDir), "/proc/%d", nPid);
  const int nFd = open(szDir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (nFd < 0) return 0;
  struct stat st;
  if (fstat(nFd, &st) != 0) {
    close(nFd);
    return 0;
  }
  g_nProcDirIno.store(static_cast<uint64_t>(st.st_ino));
  g_nProcDirDev.store(static_cast<uint64_t>(st.st_dev));
  const uint64_t nNew = static_cast<uint64_t>(nPid) << 32 | static_cast<uint32_t>(nFd);
  // The entry of another pid (a child of a raw clone, which the fork
  // handler missed) may be in use on another thread: it is left open.
  if (g_procDir.compare_exchange_strong(nEntry, nNew, std::memory_order_acq_rel)) return nNew;
  close(nFd);  // another thread kept one first
  return PidOf(nEntry) == nPid ? nEntry : 0;
}

// open(pszPath, O_RDONLY | O_CLOEXEC), relative to the kept directory's
// descriptor (nEntry, 0 for none) at pszRest for a file below this
// process's task directory.
int OpenForRead(const char* pszPath, uint64_t nEntry, const char* pszRest) {
  if (nEntry != 0) {
    const int nFd = openat(FdOf(nEntry), pszRest, O_RDONLY | O_CLOEXEC);
    if (nFd >= 0) return nFd;
  }
  const int nFd = open(pszPath, O_RDONLY | O_CLOEXEC);
  if (nFd >= 0 && nEntry != 0)
    g_procDir.compare_exchange_strong(nEntry, 0, std::memory_order_acq_rel);
  return nFd;
}

}  // namespace

void SplitLines(const char* pData, size_t nSize, std::vector<std::string>& lLines) {
  const char* pEnd = pData + nSize;
  while (pData < pEnd) {
    const char* pEol = static_cast<const char*>(memchr(pData, '\n', pEnd - pData));
    const char* pLineEnd = pEol ? pEol : pEnd;
    lLines.emplace_back(pData, pLineEnd);
    pData = pEol ? pEol + 1 : pEnd;
  }
}

Env::~Env() = default;

// To a deadline on the monotonic clock: a signal that interrupts the sleep
// costs nothing, where a relative sleep restarted with the remainder loses
// the time of each interruption.
void Env::SleepMs(unsigned long nMs) {
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += static_cast<time_t>(nMs / 1000);
  deadline.tv_nsec += static_cast<long>(nMs % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_nsec -= 1000000000L;
    ++deadline.tv_sec;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

bool Env::ReadFileLines(const std::string& strPath, std::vector<std::string>& lLines,
                        unsigned int nLimit) {
  return ReadFileLinesFromDisk(strPath, lLines, nLimit);
}

bool ReadFileLinesFromDisk(const std::string& strPath, std::vector<std::string>& lLines,
                           unsigned int nLimit) {
  const char* pszPath = strPath.c_str();
  TaskPath parts{kSelf, nullptr, 0};
  const uint64_t nEntry = SplitTaskPath(pszPath, parts) ? OwnProcEntry(parts.nPid) : 0;
  // A thread's stat line fits the stack buffer; larger files grow a heap one.
  char szStack[4096];
  // Kept descriptors serve the reads of a thread's stat file whose limit
  // cuts nothing; their entries are of this process as /proc numbers it.
  const int nKeptTid = nEntry != 0 && nLimit >= sizeof(szStack) ? parts.nStatTid : 0;
  const int nProcPid = PidOf(nEntry);
  CKeptStatFiles& kept = CKeptStatFiles::Instance();
  const uint64_t nNowMs = nKeptTid != 0 ? CoarseNowMs() : 0;
  size_t nKeptLen;
  if (nKeptTid != 0 && kept.Read(nProcPid, nKeptTid, szStack, sizeof(szStack), nKeptLen, nNowMs)) {
    SplitLines(szStack, nKeptLen, lLines);
    return true;
  }
  int nFd = OpenForRead(pszPath, nEntry, parts.pszRest);
  if (nFd < 0) return false;
  size_t nCap = std::min<size_t>(nLimit, sizeof(szStack));
  ssize_t nRead = ReadUpTo(nFd, szStack, nCap, IsStatFile(pszPath));
  bool bOk = nRead >= 0;
  if (bOk && static_cast<size_t>(nRead) == sizeof(szStack) && nLimit > nCap) {
    std::string strBig(szStack, sizeof(szStack));
    while (bOk && strBig.size() < nLimit) {
      size_t nOld = strBig.size();
      size_t nWant = std::min<size_t>(nOld, nLimit - nOld);
      strBig.resize(nOld + nWant);
      ssize_t n = ReadUpTo(nFd, &strBig[nOld], nWant);
      bOk = n >= 0;
      strBig.resize(nOld + (bOk ? static_cast<size_t>(n) : 0));
      if (!bOk || static_cast<size_t>(n) < nWant) break;
    }
    if (bOk) SplitLines(strBig.data(), strBig.size(), lLines);
  } else if (bOk) {
    SplitLines(szStack, static_cast<size_t>(nRead), lLines);
    if (nKeptTid != 0 &&
        kept.Keep(nProcPid, nKeptTid, nFd, szStack, static_cast<size_t>(nRead), nNowMs))
      return true;
  }
  close(nFd);
  return bOk;
}

Env& CurrentEnv() { return *g_pEnv.load(std::memory_order_acquire); }

Env* SetEnv(Env* pEnv) {
  Env* pOld = g_pEnv.exchange(pEnv ? pEnv : &g_realEnv, std::memory_order_acq_rel);
  return pOld;
}

}  // namespace hostsvc

namespace qel {

bool CFileUtil::ReadFileLineToList(const std::string& strPath, std::vector<std::string>& lLines,
                                   unsigned int nLimit) {
  return hostsvc::CurrentEnv().ReadFileLines(strPath, lLines, nLimit);
}

}  // namespace qel
