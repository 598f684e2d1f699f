// The workload of `run` as `simulate` models it: each thread's CPU time over
// virtual time, by the rule its real counterpart works by. Idle threads use
// nothing; a busy thread works its load's share of every 10 ms slice; the
// throttled thread works one slice at its demand's share and then sleeps
// ratio - 1 slices (a phase of 0 % it sleeps through), reading the host's
// sleep ratio at the start of each such cycle. Churning threads are idle
// threads that start and end at random times drawn from a seed.
//
// Each cycle that sleeps also costs what a real sleep and wake-up cost: some
// CPU time (partly system time) after the work, and a wake-up later than the
// deadline, which lengthens the cycle (WakeCost).
//
// Times are virtual microseconds since the start; CPU time is exact, user
// and system time apart, and the kernel's counters are made from each in
// whole 10 ms ticks, as the kernel counts a thread's utime and stime.
//
// Not thread-safe: one driver advances it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "hostsvc/Throttle.h"
#include "syswatch-host/common/Churn.h"
#include "syswatch-host/common/WorkloadShape.h"
#include "syswatch-host/simulate/Chances.h"
#include "syswatch-host/simulate/Replay.h"

namespace swhost {

constexpr uint64_t kNever = UINT64_MAX;
constexpr unsigned int kFullLoad = 10000;  // the module's unit: one CPU

// The throttled thread's demand over virtual time, in the module's unit
// (hundredths of a percent of one CPU).
class IDemand {
 public:
  virtual ~IDemand() = default;
  // The demand at nUs, and in nNextUs when it may change next (kNever: not).
  virtual unsigned int At(uint64_t nUs, uint64_t& nNextUs) const = 0;
};

// A schedule of `--throttled-load`.
class CScheduleDemand : public IDemand {
 public:
  explicit CScheduleDemand(std::vector<hostsvc::LoadPhase> vecPhases);
  unsigned int At(uint64_t nUs, uint64_t& nNextUs) const override;

 private:
  const std::vector<hostsvc::LoadPhase> m_vecPhases;
};

// The steps of a replay.
class CReplayDemand : public IDemand {
 public:
  explicit CReplayDemand(std::vector<DemandStep> vecSteps);  // not empty
  unsigned int At(uint64_t nUs, uint64_t& nNextUs) const override;

 private:
  const std::vector<DemandStep> m_vecSteps;
};

// What a sleep and the wake-up after it add to a cycle of a real thread of
// `run`, which sleeps on a condition variable with a deadline.
struct WakeCost {
  uint64_t nCpuUs;   // CPU time: the sleep's system calls, the wake-up, the loop
  uint64_t nSysUs;   // of which system time
  uint64_t nLateUs;  // how much later than its deadline the thread runs again
};

// Measured on a 2-core x86-64 machine (Linux 6.18, HZ 250, tick-based CPU
// accounting) with `run`: a thread that works 100 us and then sleeps, once
// in each 10 ms and in each 80 ms, and a busy thread at 3 %, over 30 to
// 120 s (schedstat's run time and time slices, and utime and stime of the
// stat file): 37 to 66 us of CPU a cycle beyond its work, about a third of
// it system time, and cycles 10.26 ms long for 10 ms of sleep and work.
constexpr WakeCost kMeasuredWakeCost{45, 15, 260};

// One thread that works the first part of each cycle: its CPU time up to a
// point in virtual time.
class CCycleThread {
 public:
  // cycle(nUs, nBusyUs, nLengthUs) gives the cycle that starts at nUs: its
  // work, and when it wakes (kNever: it does not). A cycle that sleeps
  // (nBusyUs < nLengthUs) costs the wake cost on top.
  // A periodic thread's cycle is the same whatever its start: whole cycles
  // are then counted at once, not one by one.
  // With chances, the thread begins its first cycle at a drawn offset, and
  // each of its wake-ups comes a drawn time late (a periodic thread's at
  // their mean, so that its whole cycles stay alike; over the two hundred
  // wake-ups of a 2 s sample their spread moves its work by a fraction of a
  // tick).
  using CycleFn = std::function<void(uint64_t nUs, uint64_t& nBusyUs, uint64_t& nLengthUs)>;
  CCycleThread(CycleFn cycle, const WakeCost& wake, bool bPeriodic = false,
               CMachineChances* pChances = nullptr);

  void AdvanceTo(uint64_t nUs);
  uint64_t CpuUs() const { return m_nUserUs + m_nSysUs; }
  uint64_t SysUs() const { return m_nSysUs; }
  // From now on the CPU it gets of its cycles' working time, in millionths
  // (kWholeShare: all): what a fair scheduler leaves it when the process's
  // threads want more cores than they have. A thread of `run` works until a
  // time of the clock, whatever CPU it got meanwhile, and then sleeps.
  static constexpr uint64_t kWholeShare = 1000000;
  void SetShare(uint64_t nPpm) { m_nSharePpm = nPpm; }

 private:
  void StartCycle();
  // Counts the whole cycles from the one just started up to nUs, and starts
  // the next.
  void SkipWholeCycles(uint64_t nUs);
  // nUs of working time into nCounter, at the share (nRest: the millionths
  // of a microsecond not yet counted).
  void Add(uint64_t& nCounter, uint64_t& nRest, uint64_t nUs) const;

  CycleFn m_cycle;
  WakeCost m_wake;
  bool m_bPeriodic;
  CMachineChances* m_pChances;  // null: none drawn
  uint64_t m_nNowUs = 0;
  // The cycle under way: user time from its start, then system time, then
  // it sleeps until its end.
  uint64_t m_nCycleStartUs = 0;
  uint64_t m_nUserEndUs = 0;
  uint64_t m_nSysEndUs = 0;
  uint64_t m_nCycleEndUs = 0;
  uint64_t m_nUserUs = 0;
  uint64_t m_nSysUs = 0;
  uint64_t m_nSharePpm = kWholeShare;
  uint64_t m_nUserRest = 0, m_nSysRest = 0;
};

struct SimThread {
  long nTid;
  std::string strName;
  uint64_t nCpuUs;
  uint64_t nSysUs;  // of nCpuUs
};

// The kernel's count of nCpuUs of CPU time of which nSysUs in system mode:
// user and system time each in whole 10 ms ticks, as a stat file and times()
// give them.
uint64_t KernelTicks(uint64_t nCpuUs, uint64_t nSysUs);

class CSimWorkload {
 public:
  // The process's first thread id; the others follow in the order `run`
  // starts them: "Signals", which takes the stop signals, the throttled
  // thread, busy, idle (with bIdleFirst: idle,
  // busy, the throttled thread), the "Churner" that starts the churning ones
  // (with churn), the module's own "SysWatch" thread and the host's
  // "Poller", then the churning ones.
  static constexpr long kFirstTid = 1000;

  // The throttled and the busy threads draw from chances, which outlives
  // the workload, when given.
  CSimWorkload(const WorkloadShape& shape, const IDemand& demand, const ChurnShape& churn,
               const WakeCost& wake = kMeasuredWakeCost, CMachineChances* pChances = nullptr);

  // Every thread's CPU time up to nUs, which never goes back.
  void AdvanceTo(uint64_t nUs);

  long ThrottledTid() const { return FixedTid(m_nThrottledAt); }
  // Its demand at the last AdvanceTo, in the module's unit (hundredths of a
  // percent of one CPU).
  unsigned int ThrottledDemandLoad() const { return m_nDemand; }
  uint64_t ThrottledCpuUs() const { return m_throttled.CpuUs(); }
  uint64_t ThrottledSysUs() const { return m_throttled.SysUs(); }
  // What it asked for, in CPU microseconds, up to the last AdvanceTo.
  uint64_t ThrottledDemandUs() const { return m_nDemandLoadUs / kFullLoad; }
  // The same in load-microseconds (the module's unit times microseconds),
  // exact: the mean demand over a span is its growth over the span's length.
  uint64_t ThrottledDemandLoadUs() const { return m_nDemandLoadUs; }
  // The module's "SysWatch" thread works only when it reads, which the
  // simulated host times: its CPU time so far, never less than before.
  void SetWatcherCpuUs(uint64_t nUs) { m_nWatcherCpuUs = nUs; }
  uint64_t WatcherCpuUs() const { return m_nWatcherCpuUs; }
  // All threads', also those that have ended.
  uint64_t ProcessCpuUs() const;
  uint64_t ProcessSysUs() const;
  // The threads alive at the last AdvanceTo, in thread id order.
  std::vector<SimThread> Threads() const;
  // fn(nTid, pszName, nCpuUs, nSysUs) for each of Threads(), in its order,
  // without making the list: a simulation asks at every sleep.
  template <class Fn>
  void ForEachThread(Fn fn) const;
  // The name of thread nTid, as Threads() gives it; empty for none.
  std::string ThreadName(long nTid) const;

 private:
  void Churn(uint64_t nUs);
  uint64_t WatcherSysUs() const;
  // Each working thread's share of what it asks for, as a fair scheduler
  // parts the cores among the threads that want them (with a cap of cores).
  void ShareCores();

  // The thread id of m_vecFixedNames[nAt].
  static long FixedTid(size_t nAt) { return kFirstTid + 1 + static_cast<long>(nAt); }

  const IDemand& m_demand;
  const ChurnShape m_churn;
  std::vector<std::string> m_vecFixedNames;  // after the first, in thread id order
  // Where the throttled thread, the first busy one and the watcher are in it.
  size_t m_nThrottledAt = 0, m_nBusyAt = 0, m_nWatcherAt = 0;
  std::vector<CCycleThread> m_vecBusy;
  unsigned int m_nBusyLoad;  // percent, each
  const unsigned int m_nCpus;
  CCycleThread m_throttled;
  unsigned int m_nDemand = 0;
  uint64_t m_nWatcherCpuUs = 0;
  uint64_t m_nDemandLoadUs = 0;
  uint64_t m_nNowUs = 0;
  struct Churner {
    long nTid;
    uint64_t nEndUs;
  };
  std::deque<Churner> m_dqChurners;  // alive, in the order they end
  std::vector<long> m_vecChurnTids;  // the same, ascending: the order they started
  long m_nNextTid;
  CChurnDraws m_churnDraws;
};

template <class Fn>
void CSimWorkload::ForEachThread(Fn fn) const {
  fn(kFirstTid, "syswatch-host", uint64_t{0}, uint64_t{0});
  for (size_t i = 0; i < m_vecFixedNames.size(); ++i) {
    const long nTid = FixedTid(i);
    const char* pszName = m_vecFixedNames[i].c_str();
    if (i == m_nThrottledAt)
      fn(nTid, pszName, m_throttled.CpuUs(), m_throttled.SysUs());
    else if (i == m_nWatcherAt)
      fn(nTid, pszName, m_nWatcherCpuUs, WatcherSysUs());
    else if (i >= m_nBusyAt && i - m_nBusyAt < m_vecBusy.size())
      fn(nTid, pszName, m_vecBusy[i - m_nBusyAt].CpuUs(), m_vecBusy[i - m_nBusyAt].SysUs());
    else
      fn(nTid, pszName, uint64_t{0}, uint64_t{0});
  }
  for (long nChurnTid : m_vecChurnTids) fn(nChurnTid, "Churn", uint64_t{0}, uint64_t{0});
}

}  // namespace swhost
