// What a host's own worker threads pace themselves with: a stop request that
// their sleeps end for, and a slice of busy work.
#pragma once

#include <chrono>

#include "hostsvc/Mutex.h"

namespace hostsvc {

// Set by one thread to stop others; a sleep in SleepFor or Wait ends at once
// when it is set. Thread-safe.
class CStopFlag {
 public:
  using Clock = std::chrono::steady_clock;

  CStopFlag() = default;
  // Sets the flag and wakes every sleeper.
  void Stop();
  // Clears the flag, for a thread that starts again.
  void Reset();
  bool IsStopped();
  // Sleeps for span unless the flag is or becomes set; false when it is. A
  // span beyond the clock's range (Clock::duration::max()) sleeps until the
  // flag is set.
  bool SleepFor(Clock::duration span);
  // Blocks until the flag is set.
  void Wait();

 private:
  CStopFlag(const CStopFlag&) = delete;
  CStopFlag& operator=(const CStopFlag&) = delete;

  CMutex m_mutex;
  CCondVar m_wake;  // m_bStop was set
  bool m_bStop SYSWATCH_GUARDED_BY(m_mutex) = false;
};

// One working slice of a thread that keeps nPercent of one CPU busy: spins
// for that share (at most all) of slice from now, and returns the rest of
// the slice, which the caller sleeps.
std::chrono::microseconds WorkSlice(std::chrono::microseconds slice, unsigned int nPercent);

}  // namespace hostsvc
