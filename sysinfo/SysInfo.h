// Measures the CPU use of the calling process and of each of its threads,
// from times() and the kernel's per-thread stat files. Static operations
// only; no state, no lock, callable from any thread.
#pragma once

#include <list>

// One thread's usage over one sampling interval, in hundredths of a percent
// of one CPU (0 to 10000).
struct CThreadCpuUsageInfo {
  long m_nTid;                  // kernel thread id
  unsigned int m_nCpuUsage;     // user plus system mode
  unsigned int m_nSysCpuUsage;  // system mode
};

class CSysInfo {
 public:
  // The kernel thread id of the calling thread.
  static long GetCurrThreadId();
  // The process's usage over 2000 ms; above 10000 when it keeps several CPUs
  // busy. 0 when the clock did not advance.
  static void GetCurrCpuUsage(unsigned int& nUsage);
  // Appends one sample per thread seen in both of two scans 2000 ms apart,
  // in ascending thread id, after what lUsage held. False, leaving lUsage
  // alone, when the clock did not advance.
  static bool GetCurrProcCpuUsageInfo(std::list<CThreadCpuUsageInfo>& lUsage);

 private:
  CSysInfo() = delete;
};
