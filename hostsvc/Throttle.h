// The host's throttle: one throttled thread, and the sleep ratio that it
// applies as the watcher module sets it through qel::CThreadUtil.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "hostsvc/StopFlag.h"

namespace hostsvc {

// The ratio last set (1 until set).
unsigned int SleepRatio();
// Called on every SetSleepRatio, with the new ratio, on the setting thread
// (an empty listener removes it). It runs under the throttle's listener lock
// while the module holds its own: it must only record, never call the module.
// Lock order: the module's lock, the listener lock, then any lock the
// listener takes. SetSleepRatioListener returns once the running call of the
// old listener has ended. Inside the listener, SetSleepRatio sets the ratio
// without calling the listener again and SetSleepRatioListener is refused,
// each with a line in the log once the listener has returned.
void SetSleepRatioListener(std::function<void(unsigned int)> listener);
// What GetSleepThreadPid reports (0: no throttled thread): the kernel id
// (gettid()) of a thread of this process. When the module asks and the host
// names none, or an id that is no thread of this process (a pthread_t, an
// ended thread), the library warns once for that id (hostsvc::WarnHost):
// the sleep ratio then regulates nothing.
void SetThrottledThreadId(long nTid);
// Whether nTid is a thread of this process, as the kernel says.
bool IsProcessThread(long nTid);
// What GetSleepThreadPid asks whether the host named its throttled thread
// rightly (nTid 0: none named): by default nTid is not 0 and
// IsProcessThread. A simulated host, whose threads are scripted, or a host
// that runs no throttled thread on purpose installs its own (an empty one
// restores the default). Called under the module's
// lock, then under this check's own: it must not call the module; returns
// once a running call of the old check has ended.
void SetThrottledThreadCheck(std::function<bool(long)> check);

// One phase of the throttled thread's demand: nPercent of one CPU before
// throttling, for dSeconds.
struct LoadPhase {
  unsigned int nPercent;
  double dSeconds;
};

// The throttled thread's slice: a working slice spins for its demand's share
// of it.
constexpr std::chrono::microseconds kThrottleSlice{10000};

// The demand that lSchedule gives dElapsed seconds from its start, and in
// dLeft the seconds left in its phase (a long time for a single phase). The
// schedule repeats; a single phase lasts for ever.
unsigned int ScheduledDemand(const std::vector<LoadPhase>& lSchedule, double dElapsed,
                             double& dLeft);
// The mean demand that lSchedule gives from dFrom to dTo seconds after its
// start, in hundredths of a percent of one CPU, rounded; the demand at dFrom
// when dTo is not later.
unsigned int MeanScheduledDemand(const std::vector<LoadPhase>& lSchedule, double dFrom, double dTo);

// The throttled thread. It works in 10 ms slices: a working slice spins for
// its demand's share of the slice and sleeps the rest; after it the thread
// sleeps ratio - 1 slices, so its use is about demand / ratio. A phase of 0 %
// it sleeps through. The schedule repeats; a single phase lasts for ever.
class CThrottledWorker {
 public:
  explicit CThrottledWorker(std::vector<LoadPhase> schedule);
  ~CThrottledWorker();  // stops the thread

  void Start();
  void Stop();
  long Tid() const { return m_nTid.load(); }
  // The demand of the current phase, percent of one CPU.
  unsigned int Demand() const { return m_nDemand.load(); }
  // What the schedule asked for from `from` to `to`, as MeanScheduledDemand:
  // the demand in force, whenever the thread last looked at it. After Start.
  unsigned int MeanDemand(std::chrono::steady_clock::time_point from,
                          std::chrono::steady_clock::time_point to) const;

 private:
  void Run();

  const std::vector<LoadPhase> m_schedule;
  std::thread m_thread;
  std::chrono::steady_clock::time_point m_start;  // the schedule's start; set before the thread
  CStopFlag m_stop;
  std::atomic<long> m_nTid{0};
  std::atomic<unsigned int> m_nDemand{0};
};

}  // namespace hostsvc
