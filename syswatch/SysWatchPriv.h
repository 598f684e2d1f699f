// The watch service: the "SysWatch" thread and its loop, the per-thread
// statistics table, the answers to the host's monitor, and the sleep-ratio
// regulator of the host's throttled thread.
//
// Threads: the host's controlling thread calls the lifecycle operations; the
// "SysWatch" thread runs run(); host threads call the CSysIntf queries and
// deliver messages to the handler. m_mutex is the module's only lock and is
// never taken twice by one thread. It comes before every host lock taken
// under it: the throttle's listener lock (SetSleepRatio), the logger's, and
// whatever the environment's sleep and file read take. The analysis cannot
// see that order (those locks are the host's), so it is stated here.
#pragma once

#include <atomic>
#include <list>
#include <map>

#include "host/QelUtil.h"
#include "module/SysIntf.h"
#include "sysinfo/SysInfo.h"

class CSysInfoHandler;

// One thread's statistics. Sums and counts wrap modulo 2^32.
struct ThreadWatchInfo {
  unsigned int m_nHitCnt;      // samples with usage above 99
  unsigned int m_nTotLoad;     // sum of usage
  unsigned int m_nTotSysLoad;  // sum of system-mode usage
  unsigned int m_nStatCnt;     // samples
  int m_nLastTick;             // m_nTick when last created or updated
  unsigned int m_nWinCnt;      // samples in the current load window, 1 to 5
  unsigned int m_nWinLoad;     // sum of usage in the current load window
};

class CModuleSysWatchPriv : public qel::CThreadUtil, public CSysIntf {
 public:
  CModuleSysWatchPriv();
  // Stops first when StopWork has not run, so that no thread, face or
  // handler outlives the worker.
  ~CModuleSysWatchPriv() override;

  void run() override;

  // Monitor queries; the first three hold m_mutex for their whole run.
  bool IsThreadCpuOverLoad(long nTid, unsigned int& nUsage) override SYSWATCH_EXCLUDES(m_mutex);
  void GetHighCpuUsageThread(long& nTid, unsigned int& nUsage) override SYSWATCH_EXCLUDES(m_mutex);
  // On an empty table, samples the threads first (about 2000 ms, holding
  // m_mutex).
  void GetThreadsCpuUsage(std::list<CSysThreadsCpuUsage>& lUsage) override
      SYSWATCH_EXCLUDES(m_mutex);
  long GetCurrThreadId() override;

  // Starts the thread, gives the face to the monitor, registers the handler.
  // True when all of it succeeded; a partial start is undone by StopWork.
  // Called once per worker, before StopWork: a worker is not started again
  // (the facade makes a new one for each StartWork).
  bool StartWork();
  // Unregisters the handler, withdraws the face, ends the thread. Returns
  // when the current pass has ended (up to about 5 s).
  void StopWork();
  bool IsWork();

 private:
  friend class SysWatchPrivPeer;  // tests and benchmarks

  // The steps of StartWork and StopWork.
  bool Init();
  void UnInit();
  bool RegisterMsgHandler();
  void UnRegisterMsgHandler();

  // One pass's measurement and table upkeep.
  void WatchCurrProcCpuUsage() SYSWATCH_EXCLUDES(m_mutex);
  void AddThreadsCpuUsage(std::list<CThreadCpuUsageInfo>& lUsage) SYSWATCH_REQUIRES(m_mutex);
  // What one call of AddThreadsCpuUsage learns of a full table, when a
  // newcomer first meets it.
  struct stFullTable {
    bool bThrottledKnown = false;
    long nThrottledTid = 0;
    bool bNoHitless = false;  // no entry without a hit may give way
  };
  // Room in the full table for thread nTid, whose sample had usage nUsage:
  // the throttled thread always gets it, a hit gets the place of an entry
  // that never had one; the throttled thread's entry never gives way to
  // another. False, leaving the table alone, when the newcomer is dropped.
  bool MakeRoomFor(long nTid, unsigned int nUsage, stFullTable& full) SYSWATCH_REQUIRES(m_mutex);
  // The entry that gives way, other than nKept's: among those without a hit
  // (bHitless) the least summed load, else the least average; the highest id
  // among equals. end() when there is none.
  std::map<long, ThreadWatchInfo>::iterator GivingWay(bool bHitless, long nKept)
      SYSWATCH_REQUIRES(m_mutex);
  void GcThreadInfo() SYSWATCH_REQUIRES(m_mutex);
  // One pass's sleep-ratio regulation.
  void WatchSleepThread() SYSWATCH_EXCLUDES(m_mutex);

  // Owned; from RegisterMsgHandler (registered or refused) to
  // UnRegisterMsgHandler.
  CSysInfoHandler* m_pSysInfoHandler;
  qel::CMutexUtil m_mutex;  // guards the table, the low-load count and the ratio
  std::map<long, ThreadWatchInfo> m_mapThreadWatch SYSWATCH_GUARDED_BY(m_mutex);
  unsigned int m_nLowLoadCnt SYSWATCH_GUARDED_BY(m_mutex);  // passes since the last busy one
  std::atomic<bool> m_bStop;  // set by UnInit, read by the loop between passes
  // Passes begun, written by the loop only. Here a tick is one pass of the
  // loop; everywhere else (the sampler, the host) a tick is a clock tick of
  // the kernel.
  std::atomic<int> m_nTick;
  unsigned int m_nSleepRatio SYSWATCH_GUARDED_BY(m_mutex);  // last given to the host
  bool m_bSleepAdjust SYSWATCH_GUARDED_BY(m_mutex);         // true while the ratio is 5 or 8
};
