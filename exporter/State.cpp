/*
 * Folds the readings a host hands in into one Snapshot, from which Take copies out the whole under
 * the same lock, so a scrape gets no half-stored reading. Ratio changes and notices add to running
 * counts, while a table or a set of counters replaces the one before.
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

CExporterState::CExporterState(unsigned int nSleepRatio) : m_snapshot(WithRatio(nSleepRatio)) {}

void CExporterState::OnSleepRatio(unsigned int nRatio) {
  hostsvc::CMutexLock lock(&m_mutex);
  // The constructor's ratio is the baseline: from 1, the calls 1, 5, 5, 1 count two changes.
  if (nRatio == m_snapshot.nSleepRatio) return;
  m_snapshot.nSleepRatio = nRatio;
  ++m_snapshot.nRatioChanges;
}

void CExporterState::OnLogText(const std::string& strText) {
  const std::optional<Notice> notice = NoticeOf(strText);
  if (!notice) return;
  hostsvc::CMutexLock lock(&m_mutex);
  ++m_snapshot.nNotices[static_cast<int>(*notice)];
}

void CExporterState::OnTable(const TableReading& table, Clock::time_point at) {
  hostsvc::CMutexLock lock(&m_mutex);
  m_snapshot.table = table;
  m_tableAt = at;
}

void CExporterState::OnCounters(std::optional<double> dThrottledCpuSeconds,
                                std::optional<std::uint64_t> nPasses,
                                std::optional<double> dWatcherCpuSeconds) {
  hostsvc::CMutexLock lock(&m_mutex);
  m_snapshot.dThrottledCpuSeconds = dThrottledCpuSeconds;
  m_snapshot.nPasses = nPasses;
  m_snapshot.dWatcherCpuSeconds = dWatcherCpuSeconds;
}

Snapshot CExporterState::Take(Clock::time_point now) {
  hostsvc::CMutexLock lock(&m_mutex);
  Snapshot snapshot = m_snapshot;
  // now was taken before the lock, so a table stored while Take waited can be later than it: the
  // age is then 0, not negative.
  if (snapshot.table)
    snapshot.table->dAgeSeconds =
        std::chrono::duration<double>(now > m_tableAt ? now - m_tableAt : Clock::duration())
            .count();
  return snapshot;
}

}  // namespace swexport
