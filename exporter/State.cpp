/*
 * Keeps the latest readings of the module behind one mutex. Each On method stores one kind of
 * reading, and Take copies them all at once, so that a scrape works on its own copy without the
 * lock. The table's age is not stored but worked out in Take.
 */
#include "exporter/State.h"

namespace swexport {

namespace {

Snapshot WithRatio(unsigned int nSleepRatio) {
  Snapshot snapshot;
  snapshot.nSleepRatio = nSleepRatio;
  return snapshot;
}

}  // namespace

CExporterState::CExporterState(unsigned int nSleepRatio, Clock::time_point made)
    : m_snapshot(WithRatio(nSleepRatio)), m_tableAt(made) {}

void CExporterState::OnSleepRatio(unsigned int nRatio) {
  hostsvc::CMutexLock lock(&m_mutex);
  if (nRatio == m_snapshot.nSleepRatio) return;
  m_snapshot.nSleepRatio = nRatio;
  ++m_snapshot.nRatioChanges;
}

void CExporterState::OnLogText(const std::string& strText) {
  // Read before the lock is taken, so that texts that are no notice never touch the mutex.
  const std::optional<Notice> notice = NoticeOf(strText);
  if (!notice) return;
  hostsvc::CMutexLock lock(&m_mutex);
  ++m_snapshot.nNotices[static_cast<int>(*notice)];
}

void CExporterState::OnTable(const TableAnswer& answer, Clock::time_point at) {
  hostsvc::CMutexLock lock(&m_mutex);
  m_snapshot.bModuleRunning = answer.eStatus != TableAnswer::Status::NoModule;
  // Leaves m_tableAt alone too, so the kept table goes on ageing while the module is away.
  if (!m_snapshot.bModuleRunning) return;
  m_snapshot.table = answer;
  m_tableAt = at;
}

void CExporterState::OnCounters(const Counters& counters) {
  hostsvc::CMutexLock lock(&m_mutex);
  m_snapshot.counters = counters;
}

Snapshot CExporterState::Take(Clock::time_point now) {
  hostsvc::CMutexLock lock(&m_mutex);
  Snapshot snapshot = m_snapshot;
  // A table stored at 10 s and taken at 12.5 s is 2.5 s old. When an answer is newer than the
  // caller's now, the age is 0 and not negative.
  snapshot.dTableAgeSeconds =
      std::chrono::duration<double>(now > m_tableAt ? now - m_tableAt : Clock::duration()).count();
  return snapshot;
}

}  // namespace swexport
