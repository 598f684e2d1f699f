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

// What one scan reuses from thread to thread: the path, the lines and the
// record they are joined into.
struct stScanBuffers {
  std::string strPath;
  std::vector<std::string> lLines;
  std::string strRecord;
};

// The stat file's one record: its lines joined again with the newlines they
// were split at, so that a name holding a newline runs to its last ')'.
const char* JoinedRecord(stScanBuffers& buffers) {
  const std::vector<std::string>& lLines = buffers.lLines;
  if (lLines.size() == 1) return lLines[0].c_str();
  std::string& strRecord = buffers.strRecord;
  strRecord = lLines[0];
  for (size_t i = 1; i < lLines.size(); ++i) {
    strRecord += '\n';
    strRecord += lLines[i];
  }
  return strRecord.c_str();
}

// The counters of one stat file, or false when the thread is to be left out.
// nPid 0: this process's through /proc/self.
bool ReadThreadStat(int nPid, int nTid, stScanBuffers& buffers, stThrdCpuStat& stat) {
  if (nPid != 0)
    qel::CStringUtil::strprintf(buffers.strPath, "/proc/%d/task/%d/stat", nPid, nTid);
  else
    qel::CStringUtil::strprintf(buffers.strPath, "/proc/self/task/%d/stat", nTid);
  std::vector<std::string>& lLines = buffers.lLines;
  lLines.clear();
  if (!qel::CFileUtil::ReadFileLineToList(buffers.strPath, lLines, kStatReadLimit)) return false;
  if (lLines.empty() || lLines[0].empty()) return false;
  stStatCounters counters;
  if (!ScanStatCounters(JoinedRecord(buffers), counters)) return false;
  stat.m_nTotalTicks = counters.m_nUtime + counters.m_nStime;
  stat.m_nSysTicks = counters.m_nStime;
  return true;
}

// One scan of the task directory into lEntries (empty), in ascending thread
// id, one entry per id: the first that the listing gave. Threads that cannot
// be read are skipped. nPid 0: this process's through /proc/self.
void ReadThreadsCpuStat(int nPid, CThrdEntries& lEntries) {
  stScanBuffers buffers;
  if (nPid != 0)
    qel::CStringUtil::strprintf(buffers.strPath, "/proc/%d/task", nPid);
  else
    buffers.strPath = "/proc/self/task";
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

// getpid(), when /proc names this process so; else 0, for /proc/self: a
// process in a pid namespace that sees an outer /proc would otherwise read
// another process's threads.
int OwnProcPid() {
  const int nPid = getpid();
  char szSelf[16];
  const ssize_t nLen = readlink("/proc/self", szSelf, sizeof(szSelf) - 1);
  if (nLen <= 0) return 0;
  szSelf[nLen] = '\0';
  char* pEnd;
  return strtol(szSelf, &pEnd, 10) == nPid && *pEnd == '\0' ? nPid : 0;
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
  const int nPid = OwnProcPid();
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
