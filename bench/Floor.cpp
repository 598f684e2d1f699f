/*
 * Sums the CPU ticks of this process's threads from their stat files under /proc/self/task.
 * FloorScan lists the directory and ReadTicks adds one thread's figures. A thread that can't be
 * read, for example because it ended after being listed, is left out of both the sum and the
 * count.
 */
#include "bench/Floor.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace bench {

namespace {

bool ReadTicks(int nDirFd, const char* pszTid, unsigned long& nTicks) {
  char szName[32];
  const size_t nLen = strlen(pszTid);
  // sizeof includes the terminating zero, so nLen + 6 must fit in 32: names of up to 26 characters
  // pass.
  if (nLen + sizeof("/stat") > sizeof(szName)) return false;
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result): the next copy ends it.
  memcpy(szName, pszTid, nLen);
  memcpy(szName + nLen, "/stat", sizeof("/stat"));
  const int nFd = openat(nDirFd, szName, O_RDONLY | O_CLOEXEC);
  if (nFd < 0) return false;
  char szBuf[4096];
  const ssize_t nRead = read(nFd, szBuf, sizeof(szBuf) - 1);
  close(nFd);
  if (nRead <= 0) return false;
  szBuf[nRead] = '\0';
  unsigned long nMinFlt, nCMinFlt, nMajFlt, nCMajFlt, nUtime, nStime;
  // Fields skipped with * don't count towards the 6 conversions.
  if (sscanf(szBuf, "%*[^)]) %*c %*d %*d %*d %*d %*d %*u %lu %lu %lu %lu %lu %lu", &nMinFlt,
             &nCMinFlt, &nMajFlt, &nCMajFlt, &nUtime, &nStime) != 6)
    return false;
  nTicks += nUtime + nStime;
  return true;
}

}  // namespace

size_t FloorScan(unsigned long& nTicks) {
  nTicks = 0;
  DIR* pDir = opendir("/proc/self/task");
  if (!pDir) return 0;
  const int nDirFd = dirfd(pDir);
  size_t nThreads = 0;
  while (dirent* pEntry = readdir(pDir)) {
    if (pEntry->d_name[0] < '0' || pEntry->d_name[0] > '9') continue;
    if (ReadTicks(nDirFd, pEntry->d_name, nTicks)) ++nThreads;
  }
  closedir(pDir);
  return nThreads;
}

}  // namespace bench
