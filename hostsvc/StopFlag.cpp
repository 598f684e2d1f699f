/*
 * Keeps one flag under a mutex: Stop sets it and wakes the sleepers, whose loops check it again
 * after each wake-up. WorkSlice spins without looking at the flag.
 */
#include "hostsvc/StopFlag.h"

#include <algorithm>

namespace hostsvc {

void CStopFlag::Stop() {
  {
    CMutexLock lock(&m_mutex);
    m_bStop = true;
  }
  m_wake.SignalAll();
}

void CStopFlag::Reset() {
  CMutexLock lock(&m_mutex);
  m_bStop = false;
}

bool CStopFlag::IsStopped() {
  CMutexLock lock(&m_mutex);
  return m_bStop;
}

bool CStopFlag::SleepFor(Clock::duration span) {
  const Clock::time_point now = Clock::now();
  // A span that the clock cannot reach from now lasts until the flag is set.
  if (span > Clock::time_point::max() - now) {
    Wait();
    return false;
  }
  const Clock::time_point deadline = now + span;
  CMutexLock lock(&m_mutex);
  // WaitUntil is also true after a spurious wake-up, so the loop goes on towards the same fixed
  // deadline.
  while (!m_bStop && m_wake.WaitUntil(m_mutex, deadline)) {
  }
  return !m_bStop;
}

void CStopFlag::Wait() {
  CMutexLock lock(&m_mutex);
  while (!m_bStop) m_wake.Wait(m_mutex);
}

std::chrono::microseconds WorkSlice(std::chrono::microseconds slice, unsigned int nPercent) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  // At 30 % a slice of 10000 us spins for 3000 and returns 7000; the cap at 100 keeps the rest
  // from going negative.
  const std::chrono::microseconds busy = slice * std::min(nPercent, 100u) / 100;
  while (Clock::now() - start < busy) {
  }
  return slice - busy;
}

}  // namespace hostsvc
