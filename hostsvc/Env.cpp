// The environment: the real one, the one in use, the real file read; and
// the file utility of the host's utility library (qel::CFileUtil), which
// reads through the environment.
#include "hostsvc/Env.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "host/QelUtil.h"

namespace hostsvc {

namespace {

Env g_realEnv;
std::atomic<Env*> g_pEnv{&g_realEnv};

// Reads until end of file or nCap bytes into pBuf. Returns the bytes read,
// or -1 on a read error.
ssize_t ReadUpTo(int nFd, char* pBuf, size_t nCap) {
  size_t nDone = 0;
  while (nDone < nCap) {
    ssize_t n = read(nFd, pBuf + nDone, nCap - nDone);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    nDone += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(nDone);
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
  int nFd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (nFd < 0) return false;
  // A thread's stat line fits the stack buffer; larger files grow a heap one.
  char szStack[4096];
  size_t nCap = std::min<size_t>(nLimit, sizeof(szStack));
  ssize_t nRead = ReadUpTo(nFd, szStack, nCap);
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
