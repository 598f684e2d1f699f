// A test's or benchmark's view into the worker, and its way to the worker's
// internal steps. Use it only while the watch loop cannot touch what it
// reads: before StartWork, after StopWork, or while a PassGate holds the
// loop (outside m_mutex).
#pragma once

#include <map>

#include "syswatch/SysWatchPriv.h"

class SysWatchPrivPeer {
 public:
  using Table = std::map<long, ThreadWatchInfo>;

  static Table& TableOf(CModuleSysWatchPriv& w) SYSWATCH_NO_THREAD_SAFETY_ANALYSIS {
    return w.m_mapThreadWatch;
  }
  static unsigned int& LowLoadCnt(CModuleSysWatchPriv& w) SYSWATCH_NO_THREAD_SAFETY_ANALYSIS {
    return w.m_nLowLoadCnt;
  }
  static unsigned int& SleepRatio(CModuleSysWatchPriv& w) SYSWATCH_NO_THREAD_SAFETY_ANALYSIS {
    return w.m_nSleepRatio;
  }
  static bool& SleepAdjust(CModuleSysWatchPriv& w) SYSWATCH_NO_THREAD_SAFETY_ANALYSIS {
    return w.m_bSleepAdjust;
  }
  static std::atomic<int>& Tick(CModuleSysWatchPriv& w) { return w.m_nTick; }
  static bool Stopping(CModuleSysWatchPriv& w) { return w.m_bStop; }
  static CSysInfoHandler* Handler(CModuleSysWatchPriv& w) { return w.m_pSysInfoHandler; }

  // The table operations, under the worker's lock as their callers hold it.
  static void Add(CModuleSysWatchPriv& w, std::list<CThreadCpuUsageInfo> lUsage) {
    qel::CMutexLockUtil lock(&w.m_mutex);
    w.AddThreadsCpuUsage(lUsage);
  }
  static void Gc(CModuleSysWatchPriv& w) {
    qel::CMutexLockUtil lock(&w.m_mutex);
    w.GcThreadInfo();
  }
  // One pass's steps, as run() makes them.
  static void Pass(CModuleSysWatchPriv& w) {
    w.WatchCurrProcCpuUsage();
    w.WatchSleepThread();
  }
};

namespace testhost {

// A table entry named field by field, for tables of cases: every field not
// named is 0. Entry().Hits(1).Load(100).Samples(1).Tick(1).Window(1, 100)
class Entry {
 public:
  Entry& Hits(unsigned int n) {
    m_info.m_nHitCnt = n;
    return *this;
  }
  // The sums of usage and of system-mode usage.
  Entry& Load(unsigned int nTotal, unsigned int nSystem = 0) {
    m_info.m_nTotLoad = nTotal;
    m_info.m_nTotSysLoad = nSystem;
    return *this;
  }
  Entry& Samples(unsigned int n) {
    m_info.m_nStatCnt = n;
    return *this;
  }
  Entry& Tick(int n) {
    m_info.m_nLastTick = n;
    return *this;
  }
  // The samples in the current load window, and their sum.
  Entry& Window(unsigned int nCount, unsigned int nLoad) {
    m_info.m_nWinCnt = nCount;
    m_info.m_nWinLoad = nLoad;
    return *this;
  }
  operator ThreadWatchInfo() const { return m_info; }

 private:
  ThreadWatchInfo m_info{};
};

}  // namespace testhost
