// What a host has read of the module so far, kept for the scrapes: the host
// hands each reading in as it comes (the ratio from its throttle's listener,
// each logged text, the table from the thread that asks the module, the
// counters it reads from the kernel), and a scrape takes a snapshot without
// waiting for anyone but another reading being stored. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "exporter/Snapshot.h"
#include "hostsvc/Mutex.h"

namespace swexport {

using Clock = std::chrono::steady_clock;

class CExporterState {
 public:
  explicit CExporterState(unsigned int nSleepRatio = 1);

  // The ratio the module set; a value other than the last counts a change.
  // May be called under the module's lock (m_mutex comes last).
  void OnSleepRatio(unsigned int nRatio);
  // A text the host's logger received; the module's notices are counted.
  void OnLogText(const std::string& strText);
  // The module's last answer, taken at `at` (its age is reckoned from then).
  void OnTable(const TableReading& table, Clock::time_point at);
  // Counters the host reads itself; an empty one is not exported.
  void OnCounters(std::optional<double> dThrottledCpuSeconds, std::optional<std::uint64_t> nPasses,
                  std::optional<double> dWatcherCpuSeconds);

  Snapshot Take(Clock::time_point now = Clock::now());

 private:
  CExporterState(const CExporterState&) = delete;
  CExporterState& operator=(const CExporterState&) = delete;

  hostsvc::CMutex m_mutex;  // held only to store or copy; nothing holding it calls out
  Snapshot m_snapshot SYSWATCH_GUARDED_BY(m_mutex);
  Clock::time_point m_tableAt SYSWATCH_GUARDED_BY(m_mutex);
};

}  // namespace swexport
