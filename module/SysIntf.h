// The module's face towards the host's monitor. Declared alike on both
// sides: the order of the virtual operations and of the record's fields binds.
#pragma once

#include <list>
#include <string>

// One thread's statistics as handed out of the module's thread table. Loads
// are in hundredths of a percent of one CPU.
class CSysThreadsCpuUsage {
 public:
  virtual ~CSysThreadsCpuUsage() {}

  long m_nTid = 0;                 // kernel thread id
  std::string m_strThreadName;     // thread name
  unsigned int m_nHitCnt = 0;      // samples with usage above 99
  unsigned int m_nAvgSysLoad = 0;  // system-mode usage per sample
  unsigned int m_nAvgLoad = 0;     // usage per sample
  unsigned int m_nStatCnt = 0;     // samples taken
  long m_nTotLoad = 0;             // sum of the usage of all samples
};

class CSysIntf {
 public:
  virtual ~CSysIntf() {}
  // The busiest thread and its average usage (0 and 0 when none is busy).
  virtual void GetHighCpuUsageThread(long& nTid, unsigned int& nUsage) = 0;
  // Appends one record per watched thread, in ascending thread id.
  virtual void GetThreadsCpuUsage(std::list<CSysThreadsCpuUsage>& lUsage) = 0;
  // Whether thread nTid is overloaded; nUsage receives its average usage.
  virtual bool IsThreadCpuOverLoad(long nTid, unsigned int& nUsage) = 0;
  // The kernel thread id of the calling thread.
  virtual long GetCurrThreadId() = 0;
};
