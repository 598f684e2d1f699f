/*
 * Measures CPU time per thread from /proc/self/task and for the whole process from times(), and
 * finds threads by name.
 */
#include "syswatch-host/common/TaskStat.h"

#include <dirent.h>
#include <sys/times.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "hostsvc/Env.h"
#include "hostsvc/ModulePass.h"
#include "reading/Table.h"

namespace swhost {

namespace {

// A stat or comm file is one short line.
constexpr unsigned int kReadLimit = 4096;

std::string TaskFile(long nTid, const char* pszName) {
  return "/proc/self/task/" + std::to_string(nTid) + "/" + pszName;
}

// The file's first line; false when it cannot be read or is empty.
bool ReadLine(const std::string& strPath, std::string& strLine) {
  std::vector<std::string> vecLines;
  if (!hostsvc::ReadFileLinesFromDisk(strPath, vecLines, kReadLimit) || vecLines.empty())
    return false;
  strLine = std::move(vecLines[0]);
  return true;
}

}  // namespace

// nTicks is written only on success.
bool ThreadCpuTicks(long nTid, unsigned long long& nTicks) {
  std::string strLine;
  if (!ReadLine(TaskFile(nTid, "stat"), strLine)) return false;
  // The name in parentheses may hold spaces; fields 3 on follow the last ')'.
  size_t nParen = strLine.rfind(')');
  if (nParen == std::string::npos) return false;
  unsigned long long nUser = 0, nSystem = 0;
  const char* pszFields = " %*c %*d %*d %*d %*d %*d %*u %*lu %*lu %*lu %*lu %llu %llu";
  // The starred conversions skip fields 3 to 13, so the two values stored are fields 14 and 15,
  // utime and stime; anything but 2 conversions means an unexpected line.
  if (sscanf(strLine.c_str() + nParen + 1, pszFields, &nUser, &nSystem) != 2) return false;
  nTicks = nUser + nSystem;
  return true;
}

bool ThreadCpuNs(long nTid, unsigned long long& nNs) { return hostsvc::ThreadCpuNs(nTid, nNs); }

long FindThread(const std::string& strName) {
  DIR* pDir = opendir("/proc/self/task");
  if (!pDir) return 0;
  long nFound = 0;
  while (dirent* pEntry = readdir(pDir)) {
    long nTid = std::strtol(pEntry->d_name, nullptr, 10);
    // The entries "." and ".." parse as 0 and are passed over here.
    if (nTid > 0 && swread::ThreadName(nTid) == strName) {
      nFound = nTid;
      break;
    }
  }
  closedir(pDir);
  return nFound;
}

ProcessTimes ReadProcessTimes() {
  tms cpu;
  clock_t nReal = times(&cpu);
  // The real ticks count from an arbitrary point, so only the difference of two readings means
  // anything.
  return {static_cast<unsigned long long>(nReal),
          static_cast<unsigned long long>(cpu.tms_utime + cpu.tms_stime)};
}

unsigned int UsageOf(unsigned long long nCpuTicks, unsigned long long nRealTicks) {
  // Multiplies before dividing to keep the fraction: 50 ticks of 200 give 500000 / 200 = 2500,
  // which is 25 percent.
  return nRealTicks ? static_cast<unsigned int>(nCpuTicks * 10000 / nRealTicks) : 0;
}

}  // namespace swhost
