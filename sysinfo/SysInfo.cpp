#include "sysinfo/SysInfo.h"

#include <dirent.h>
#include <sys/times.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "host/QelUtil.h"

namespace {

constexpr unsigned long kSampleMs = 2000;  // hosts read it from hostsvc/ModulePass.h
constexpr unsigned long kFullCpu = 10000;
constexpr unsigned int kStatReadLimit = 104857600;
constexpr long kSysGettid = 186;  // x86-64

struct stThrdCpuStat {
  unsigned long m_nTotalTicks;  // utime + stime
  unsigned long m_nSysTicks;    // stime
};

// First out: the process's CPU ticks; second: the clock reading.
void GetProcTimes(unsigned long& nCpu, unsigned long& nClock) {
  tms t;
  nClock = static_cast<unsigned long>(times(&t));
  nCpu = static_cast<unsigned long>(t.tms_utime) + static_cast<unsigned long>(t.tms_stime);
}

// Ticks consumed over ticks elapsed, in the usage unit: unsigned 64-bit
// arithmetic modulo 2^64, truncated to 32 bits. nElapsed is not 0.
unsigned int Usage(unsigned long nStart, unsigned long nEnd, unsigned long nElapsed) {
  return static_cast<unsigned int>((nEnd - nStart) * kFullCpu / nElapsed);
}

unsigned int ThreadUsage(unsigned long nStart, unsigned long nEnd, unsigned long nElapsed) {
  unsigned int nUsage = Usage(nStart, nEnd, nElapsed);
  return nUsage > kFullCpu ? static_cast<unsigned int>(kFullCpu) : nUsage;
}

// The counters of one stat file, or false when the thread is to be left out.
bool ReadThreadStat(int nPid, int nTid, stThrdCpuStat& stat) {
  std::string strPath;
  qel::CStringUtil::strprintf(strPath, "/proc/%d/task/%d/stat", nPid, nTid);
  std::vector<std::string> lLines;
  if (!qel::CFileUtil::ReadFileLineToList(strPath, lLines, kStatReadLimit)) return false;
  if (lLines.empty() || lLines[0].empty()) return false;
  unsigned long nMinFlt, nCMinFlt, nMajFlt, nCMajFlt, nUtime, nStime;
  if (sscanf(lLines[0].c_str(), "%*[^)]) %*c %*d %*d %*d %*d %*d %*u %lu %lu %lu %lu %lu %lu",
             &nMinFlt, &nCMinFlt, &nMajFlt, &nCMajFlt, &nUtime, &nStime) != 6)
    return false;
  stat.m_nTotalTicks = nUtime + nStime;
  stat.m_nSysTicks = nStime;
  return true;
}

// One scan of the task directory; threads that cannot be read are skipped.
void ReadThreadsCpuStat(int nPid, std::map<int, stThrdCpuStat>& mapStat) {
  std::string strDir;
  qel::CStringUtil::strprintf(strDir, "/proc/%d/task", nPid);
  DIR* pDir = opendir(strDir.c_str());
  if (!pDir) return;
  while (dirent* pEntry = readdir(pDir)) {
    if (pEntry->d_name[0] < '0' || pEntry->d_name[0] > '9') continue;
    int nTid = static_cast<int>(strtol(pEntry->d_name, nullptr, 10));
    stThrdCpuStat stat;
    if (ReadThreadStat(nPid, nTid, stat)) mapStat.insert({nTid, stat});
  }
  closedir(pDir);
}

}  // namespace

long CSysInfo::GetCurrThreadId() { return syscall(kSysGettid); }

void CSysInfo::GetCurrCpuUsage(unsigned int& nUsage) {
  unsigned long nCpu1, nClock1, nCpu2, nClock2;
  GetProcTimes(nCpu1, nClock1);
  qel::CToolUtil::msleep(kSampleMs);
  GetProcTimes(nCpu2, nClock2);
  unsigned long nElapsed = nClock2 - nClock1;
  nUsage = nElapsed == 0 ? 0 : Usage(nCpu1, nCpu2, nElapsed);
}

bool CSysInfo::GetCurrProcCpuUsageInfo(std::list<CThreadCpuUsageInfo>& lUsage) {
  int nPid = getpid();
  std::map<int, stThrdCpuStat> mapFirst, mapSecond;
  unsigned long nCpu, nClock1, nClock2;
  GetProcTimes(nCpu, nClock1);
  ReadThreadsCpuStat(nPid, mapFirst);
  qel::CToolUtil::msleep(kSampleMs);
  GetProcTimes(nCpu, nClock2);
  ReadThreadsCpuStat(nPid, mapSecond);
  unsigned long nElapsed = nClock2 - nClock1;
  if (nElapsed == 0) return false;
  for (const auto& first : mapFirst) {
    auto second = mapSecond.find(first.first);
    if (second == mapSecond.end()) continue;
    const stThrdCpuStat& a = first.second;
    const stThrdCpuStat& b = second->second;
    lUsage.push_back({first.first, ThreadUsage(a.m_nTotalTicks, b.m_nTotalTicks, nElapsed),
                      ThreadUsage(a.m_nSysTicks, b.m_nSysTicks, nElapsed)});
  }
  return true;
}
