// What a host has read of the module so far, kept for the scrapes: the host
// hands each reading in as it comes (the ratio from its throttle's listener,
// each logged text, each answer of its table poller, the counters it reads
// from the kernel), and a scrape takes a snapshot without waiting for
// anyone but another reading being stored. Thread-safe.
//
// A new series: a value that the snapshot already holds (or derives, as
// TableAnswer::Full) takes one line in MakeFamilies (Families.cpp); a new
// fact that the host reads takes a field of Snapshot or Counters besides,
// which the host fills (syswatch-host: CExporterFeed).
#pragma once

#include <string>

#include "exporter/Snapshot.h"
#include "hostsvc/Mutex.h"

namespace swexport {

using swread::Clock;

class CExporterState {
 public:
  // nSleepRatio: the ratio in force when the state is made (a host that
  // links libqelhost: hostsvc::SleepRatio()); made: from when the age of
  // "no answer yet" counts.
  explicit CExporterState(unsigned int nSleepRatio, Clock::time_point made = Clock::now());

  // The ratio the module set; a value other than the last counts a change.
  // May be called under the module's lock (m_mutex comes last).
  void OnSleepRatio(unsigned int nRatio);
  // A text the host's logger received; the module's notices are counted.
  void OnLogText(const std::string& strText);
  // An answer of the module, taken at `at` (its age is reckoned from then).
  // One of status NoModule says that the module is not running, and keeps
  // the last table.
  void OnTable(const TableAnswer& answer, Clock::time_point at);
  void OnCounters(const Counters& counters);

  Snapshot Take(Clock::time_point now = Clock::now());

 private:
  CExporterState(const CExporterState&) = delete;
  CExporterState& operator=(const CExporterState&) = delete;

  hostsvc::CMutex m_mutex;  // held only to store or copy; nothing holding it calls out
  Snapshot m_snapshot SYSWATCH_GUARDED_BY(m_mutex);
  Clock::time_point m_tableAt SYSWATCH_GUARDED_BY(m_mutex);  // or when made, before the first
};

}  // namespace swexport
