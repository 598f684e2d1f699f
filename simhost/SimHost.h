// The simulated host: a virtual clock that msleep advances at once, and a
// scripted view of this process's kernel files. While a SimHost exists, the
// module's times(), its scan of /proc/<pid>/task and its reads of the stat
// files see the script instead of the kernel, so the real loop makes a pass
// in microseconds and every figure it computes is known in advance.
//
// Time is in microseconds (sleeps in milliseconds); the kernel's counters are
// in 10 ms ticks, as times() and the stat files give them. A load (user, system or process) is
// in the module's unit, hundredths of a percent of one CPU: on every sleep of
// ms milliseconds a counter with load L advances by L * ms / 100000 ticks.
//
// Thread-safe: the watch loop reads the script while its driver (a test, or
// `syswatch-host simulate`) edits it. The interposers in Interpose.cpp pass
// every call on to libc while no SimHost exists.
#pragma once

#include <dirent.h>
#include <sys/times.h>

#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "hostsvc/CallCount.h"
#include "hostsvc/Env.h"
#include "hostsvc/ModulePass.h"
#include "hostsvc/Mutex.h"

namespace simhost {

// The simulated kernel's clock tick: 10 ms, as times() and the stat files count.
constexpr unsigned long kUsPerTick = 10000;

class SimHost : public hostsvc::Env {
 public:
  // Installs itself as the host's environment. One at a time.
  SimHost();
  ~SimHost() override;

  static SimHost* Active();

  // --- the script -------------------------------------------------------
  // Adds or replaces a thread, listed in the task directory after those
  // already listed (a replaced one keeps its place).
  void SetThread(long nTid, unsigned long nUtime = 0, unsigned long nStime = 0,
                 const std::string& strName = "worker");
  void SetThreadLoad(long nTid, unsigned int nUserLoad, unsigned int nSysLoad = 0);
  void SetThreadTicks(long nTid, unsigned long nUtime, unsigned long nStime);
  // The stat file's content verbatim, instead of the generated line.
  void SetStatContent(long nTid, const std::string& strContent);
  // The listing keeps the thread but its stat file cannot be read.
  void SetStatReadable(long nTid, bool bReadable);
  // Gone from the listing and its stat file.
  void RemoveThread(long nTid);
  // RemoveThread of each, in one walk of the listing.
  void RemoveThreads(const std::vector<long>& lTids);
  // The task directory's entries after "." and "..", verbatim, in order.
  void SetListing(const std::vector<std::string>& lNames);
  void SetTaskDirOpenable(bool bOpenable);
  // The task directory and stat files become the kernel's own, while the
  // clock and times() stay scripted: a real scan on a virtual clock.
  void SetKernelTasks(bool bKernel);

  void SetProcessLoad(unsigned int nLoad);
  // User and system time of the whole process, as times() gives them.
  void SetProcessTicks(unsigned long nTicks, unsigned long nSysTicks = 0);
  // A frozen clock does not advance on sleep.
  void SetClockFrozen(bool bFrozen);
  void AdvanceClockTicks(unsigned long nTicks);
  void AdvanceClockUs(unsigned long nUs);

  // Runs after every msleep has advanced the clock, on the sleeping thread,
  // with no lock of the SimHost held. Returns once no call of the hooks it
  // replaces runs on another thread (calls of the new hook do not hold it up).
  void SetOnSleep(std::function<void(unsigned long nMs)> onSleep);

  unsigned long NowMs();
  unsigned long NowUs();
  // msleep calls so far.
  unsigned long SleepCount();

  // Each scripted read of a thread's stat file takes nClockNs nanoseconds of
  // the virtual clock and nCpuNs of the reader's CPU time (0 until set), as
  // a real read takes the reader's time (and on a loaded machine waits).
  void SetReadCostNs(unsigned long nClockNs, unsigned long nCpuNs);
  // The reader's CPU time that the reads have taken so far, nanoseconds.
  unsigned long ReadNs();

  // --- the environment --------------------------------------------------
  void SleepMs(unsigned long nMs) override;
  bool ReadFileLines(const std::string& strPath, std::vector<std::string>& lLines,
                     unsigned int nLimit) override;

  // --- for the libc interposers ----------------------------------------
  clock_t Times(tms* pBuf);
  // A scripted directory handle for this process's task directory; null
  // with *pbHandled false for any other path.
  DIR* OpenDir(const char* pszPath, bool* pbHandled);
  // Null with *pbHandled false when pDir is not a scripted handle.
  dirent* ReadDir(DIR* pDir, bool* pbHandled);
  bool CloseDir(DIR* pDir);

  // The stat line that a real kernel would give for these counters.
  static std::string StatLine(long nTid, const std::string& strName, unsigned long nUtime,
                              unsigned long nStime);

 private:
  struct Thread {
    std::string strName;
    unsigned long nUtime = 0, nStime = 0;
    unsigned long nUserAcc = 0, nSysAcc = 0;  // sub-tick remainders
    unsigned int nUserLoad = 0, nSysLoad = 0;
    std::optional<std::string> strContent;
    bool bReadable = true;
    // The generated stat line, kept while the counters it shows stay: most
    // threads of a simulated process are idle.
    std::string strLine;
    unsigned long nLineUtime = 0, nLineStime = 0;
  };
  // An entry of the task directory: a thread's id, or a name listed
  // verbatim (SetListing), which need not be one.
  struct Entry {
    long nTid;
    bool bVerbatim;
    std::string strName;  // when bVerbatim
  };
  struct Dir {
    std::vector<Entry> lEntries;
    size_t nNext = 0;
    dirent entry;
  };

  static void Advance(unsigned long& nTicks, unsigned long& nAcc, unsigned int nLoad,
                      unsigned long nMs);
  Thread& ThreadLocked(long nTid) SYSWATCH_REQUIRES(m_mutex);
  // StatLine of the thread, whose id is nTid.
  const std::string& LineLocked(Thread& thread, long nTid) SYSWATCH_REQUIRES(m_mutex);

  // Taken under the module's lock (its sampling sleeps and reads holding it)
  // and never held while a hook runs.
  hostsvc::CMutex m_mutex;
  std::unordered_map<long, Thread> m_mapThreads SYSWATCH_GUARDED_BY(m_mutex);
  // The threads with a load: the only ones a sleep advances.
  std::set<long> m_setLoaded SYSWATCH_GUARDED_BY(m_mutex);
  std::vector<Entry> m_lListing SYSWATCH_GUARDED_BY(m_mutex);
  bool m_bDirOpenable SYSWATCH_GUARDED_BY(m_mutex) = true;
  std::atomic<bool> m_bKernelTasks{false};
  // Far from 0, like a real uptime.
  unsigned long m_nClockUs SYSWATCH_GUARDED_BY(m_mutex) = 10000000000;
  unsigned long m_nReadClockNs SYSWATCH_GUARDED_BY(m_mutex) = 0;
  unsigned long m_nReadCpuNs SYSWATCH_GUARDED_BY(m_mutex) = 0;
  unsigned long m_nReadNs SYSWATCH_GUARDED_BY(m_mutex) = 0;
  unsigned long m_nReadAccNs SYSWATCH_GUARDED_BY(m_mutex) = 0;  // not yet a whole microsecond
  bool m_bClockFrozen SYSWATCH_GUARDED_BY(m_mutex) = false;
  unsigned long m_nProcTicks SYSWATCH_GUARDED_BY(m_mutex) = 0;
  unsigned long m_nProcSysTicks SYSWATCH_GUARDED_BY(m_mutex) = 0;
  unsigned long m_nProcAcc SYSWATCH_GUARDED_BY(m_mutex) = 0;
  unsigned int m_nProcLoad SYSWATCH_GUARDED_BY(m_mutex) = 0;
  unsigned long m_nSleeps SYSWATCH_GUARDED_BY(m_mutex) = 0;
  std::set<Dir*> m_setDirs SYSWATCH_GUARDED_BY(m_mutex);
  // A closed handle kept, with its room, for the next scan.
  Dir* m_pSpareDir SYSWATCH_GUARDED_BY(m_mutex) = nullptr;
  std::function<void(unsigned long)> m_onSleep SYSWATCH_GUARDED_BY(m_mutex);
  hostsvc::CCallCount m_hookCalls SYSWATCH_GUARDED_BY(m_mutex);  // calls of the hooks
  hostsvc::CCondVar m_hookIdle;                                  // a call of a replaced hook ended
  hostsvc::ScopedEnv m_installed{this};                          // last: installed when built
};

// Pauses the watch loop in each sleep of nPauseMs (by default the sleep that
// ends a pass) until the test lets it go on. While paused the loop
// holds no lock of the module, so the test may inspect and edit freely.
class PassGate {
 public:
  explicit PassGate(SimHost& host, unsigned long nPauseMs = hostsvc::kPassEndSleepMs);
  ~PassGate();  // opens for good

  // Waits until the loop has reached n pauses in all.
  void WaitForPause(unsigned long n);
  // Lets the paused loop go on, without waiting for its next pause. Returns
  // the pauses reached so far.
  unsigned long Release();
  // Lets the paused loop go on to its next pause and waits for it there.
  void Step();
  // Step() n times.
  void Steps(unsigned long n);
  // Stops pausing and lets the loop run freely.
  void Open();
  unsigned long Pauses();

 private:
  void OnSleep(unsigned long nMs);

  SimHost& m_host;
  const unsigned long m_nPauseMs;
  // Taken only inside the hook and by the test, never with the SimHost's.
  hostsvc::CMutex m_mutex;
  hostsvc::CCondVar m_cv;  // a pause reached, or a release
  unsigned long m_nArrived SYSWATCH_GUARDED_BY(m_mutex) = 0;
  unsigned long m_nReleased SYSWATCH_GUARDED_BY(m_mutex) = 0;
  bool m_bOpen SYSWATCH_GUARDED_BY(m_mutex) = false;
};

}  // namespace simhost
