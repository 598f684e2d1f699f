/*
 * Turns successive readings of the kernel's counters into loads. The constructor takes the
 * baseline; Read() works on the difference from it and stores its own values as the next one, so
 * an extra call shortens the interval that follows. The process and the throttled thread are set
 * against the same real ticks.
 */
#include "syswatch-host/run/Meter.h"

namespace swhost {

CMeter::CMeter(const CWorkload& workload, const CPassCounter& passes, Clock::time_point start)
    : m_workload(workload),
      m_passes(passes),
      m_start(start),
      m_lastTimes(ReadProcessTimes()),
      m_lastAt(Clock::now()) {
  ThreadCpuTicks(m_workload.ThrottledTid(), m_nLastThrottledTicks);
}

MeterReading CMeter::Read() {
  MeterReading reading;
  reading.dElapsed = std::chrono::duration<double>(Clock::now() - m_start).count();
  ProcessTimes times = ReadProcessTimes();
  unsigned long long nReal = times.nRealTicks - m_lastTimes.nRealTicks;
  reading.nProcLoad = UsageOf(times.nCpuTicks - m_lastTimes.nCpuTicks, nReal);
  m_lastTimes = times;

  reading.nThrottledTid = m_workload.ThrottledTid();
  reading.nThrottledDemand = m_workload.ThrottledDemandPercent();
  const Clock::time_point now = Clock::now();
  reading.nThrottledMeanDemand = m_workload.MeanThrottledDemandLoad(m_lastAt, now);
  m_lastAt = now;
  // Preset to the last value: if the call leaves it as it was, the difference below is 0.
  unsigned long long nTicks = m_nLastThrottledTicks;
  ThreadCpuTicks(reading.nThrottledTid, nTicks);
  reading.nThrottledLoad = UsageOf(nTicks - m_nLastThrottledTicks, nReal);
  m_nLastThrottledTicks = nTicks;

  // Searched for at each reading until found; the id is then kept.
  if (m_nWatcherTid == 0) m_nWatcherTid = FindThread("SysWatch");
  // Once the thread has ended, its last reading stands.
  if (m_nWatcherTid) ThreadCpuNs(m_nWatcherTid, m_nWatcherCpuNs);
  reading.nWatcherTid = m_nWatcherTid;
  reading.nWatcherCpuNs = m_nWatcherCpuNs;
  reading.nPasses = m_passes.Passes();
  return reading;
}

}  // namespace swhost
