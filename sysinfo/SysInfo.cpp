#include "sysinfo/SysInfo.h"

#include <dirent.h>
#include <sys/times.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/QelUtil.h"
#include "sysinfo/StatLine.h"

namespace {

constexpr unsigned long kSampleMs = 2000;  // hosts read it from hostsvc/ModulePass.h
constexpr unsigned long kFullCpu = 10000;
constexpr unsigned int kStatReadLimit = 104857600;
constexpr long kSysGettid = 186;  // x86-64

struct stThrdCpuStat {
  unsigned long m_nTotalTicks;  // utime + stime
  unsigned long m_nSysTicks;    // stime
};

// One thread's counters in one scan, and its place in the listing.
struct stThrdEntry {
  int m_nTid;
  unsigned int m_nSeq;
  stThrdCpuStat m_stat;
};

// The entries of one scan, in a buffer that grows geometrically, so that a
// scan allocates a few times in all and not once per thread. Plain malloc,
// not std::vector, whose growth would make the module import one more
// function of the C++ runtime. An entry that finds no room is dropped, as a
// thread that cannot be read is.
class CThrdEntries {
 public:
  CThrdEntries() = default;
  ~CThrdEntries() { free(m_pData); }

  stThrdEntry* begin() const { return m_pData; }
  stThrdEntry* end() const { return m_pData + m_nSize; }
  size_t size() const { return m_nSize; }
  void Truncate(stThrdEntry* pEnd) { m_nSize = static_cast<size_t>(pEnd - m_pData); }

  // Room for nCap entries in all; false when there is none.
  bool Reserve(size_t nCap) {
    if (nCap <= m_nCap) return true;
    void* pData = realloc(m_pData, nCap * sizeof(stThrdEntry));
    if (!pData) return false;
    m_pData = static_cast<stThrdEntry*>(pData);
    m_nCap = nCap;
    return true;
  }

  void Push(const stThrdEntry& entry) {
    if (m_nSize == m_nCap && !Reserve(m_nCap < 64 ? 64 : 2 * m_nCap)) return;
    m_pData[m_nSize++] = entry;
  }

 private:
  CThrdEntries(const CThrdEntries&) = delete;
  CThrdEntries& operator=(const CThrdEntries&) = delete;
  stThrdEntry* m_pData = nullptr;
  size_t m_nSize = 0;
  size_t m_nCap = 0;
};

bool ByTidThenSeq(const stThrdEntry& a, const stThrdEntry& b) {
  return a.m_nTid != b.m_nTid ? a.m_nTid < b.m_nTid : a.m_nSeq < b.m_nSeq;
}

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

// What one scan reuses from thread to thread: the path and the lines.
struct stScanBuffers {
  std::string strPath;
  std::vector<std::string> lLines;
};

// The counters of one stat file, or false when the thread is to be left out.
bool ReadThreadStat(int nPid, int nTid, stScanBuffers& buffers, stThrdCpuStat& stat) {
  qel::CStringUtil::strprintf(buffers.strPath, "/proc/%d/task/%d/stat", nPid, nTid);
  std::vector<std::string>& lLines = buffers.lLines;
  lLines.clear();
  if (!qel::CFileUtil::ReadFileLineToList(buffers.strPath, lLines, kStatReadLimit)) return false;
  if (lLines.empty() || lLines[0].empty()) return false;
  stStatCounters counters;
  if (!ScanStatCounters(lLines[0].c_str(), counters)) return false;
  stat.m_nTotalTicks = counters.m_nUtime + counters.m_nStime;
  stat.m_nSysTicks = counters.m_nStime;
  return true;
}

// One scan of the task directory into lEntries (empty), in ascending thread
// id, one entry per id: the first that the listing gave. Threads that cannot
// be read are skipped.
void ReadThreadsCpuStat(int nPid, CThrdEntries& lEntries) {
  stScanBuffers buffers;
  qel::CStringUtil::strprintf(buffers.strPath, "/proc/%d/task", nPid);
  DIR* pDir = opendir(buffers.strPath.c_str());
  if (!pDir) return;
  unsigned int nSeq = 0;
  while (dirent* pEntry = readdir(pDir)) {
    if (pEntry->d_name[0] < '0' || pEntry->d_name[0] > '9') continue;
    int nTid = static_cast<int>(strtol(pEntry->d_name, nullptr, 10));
    stThrdCpuStat stat;
    if (ReadThreadStat(nPid, nTid, buffers, stat)) lEntries.Push({nTid, nSeq++, stat});
  }
  closedir(pDir);
  // The kernel lists threads in ascending id: then the order is already right.
  if (!std::is_sorted(lEntries.begin(), lEntries.end(), ByTidThenSeq))
    std::sort(lEntries.begin(), lEntries.end(), ByTidThenSeq);
  lEntries.Truncate(
      std::unique(lEntries.begin(), lEntries.end(),
                  [](const stThrdEntry& a, const stThrdEntry& b) { return a.m_nTid == b.m_nTid; }));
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
  CThrdEntries lFirst, lSecond;
  unsigned long nCpu, nClock1, nClock2;
  GetProcTimes(nCpu, nClock1);
  ReadThreadsCpuStat(nPid, lFirst);
  // The second scan meets about as many threads as the first.
  lSecond.Reserve(lFirst.size());
  qel::CToolUtil::msleep(kSampleMs);
  GetProcTimes(nCpu, nClock2);
  ReadThreadsCpuStat(nPid, lSecond);
  unsigned long nElapsed = nClock2 - nClock1;
  if (nElapsed == 0) return false;
  // Both lists are in ascending id: one walk pairs them.
  auto second = lSecond.begin();
  for (const stThrdEntry& first : lFirst) {
    while (second != lSecond.end() && second->m_nTid < first.m_nTid) ++second;
    if (second == lSecond.end()) break;
    if (second->m_nTid != first.m_nTid) continue;
    const stThrdCpuStat& a = first.m_stat;
    const stThrdCpuStat& b = second->m_stat;
    lUsage.push_back({first.m_nTid, ThreadUsage(a.m_nTotalTicks, b.m_nTotalTicks, nElapsed),
                      ThreadUsage(a.m_nSysTicks, b.m_nSysTicks, nElapsed)});
  }
  return true;
}
