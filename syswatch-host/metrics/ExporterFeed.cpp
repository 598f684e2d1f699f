/*
 * Passes what a run reports on to the exporter state, timed by either the real clock or the run's
 * own. In virtual time the state starts at At(0) and answers are stamped At(nAtUs), so both count
 * from the same zero.
 */
#include "syswatch-host/metrics/ExporterFeed.h"

#include "hostsvc/Throttle.h"

namespace swhost {

CExporterFeed::CExporterFeed(Time eTime)
    : m_eTime(eTime),
      m_state(hostsvc::SleepRatio(), eTime == Time::Real ? swread::Clock::now() : At(0)) {}

swread::Clock::time_point CExporterFeed::At(uint64_t nUs) {
  return swread::Clock::time_point(std::chrono::microseconds(nUs));
}

bool CExporterFeed::Row(const TraceRow& row, std::string&) {
  m_state.OnCounters({ThrottledCpuSeconds(row), row.nPasses, row.nWatcherCpuNs / 1e9});
  return true;
}

void CExporterFeed::RatioChange(uint64_t, unsigned int, unsigned int nTo) {
  m_state.OnSleepRatio(nTo);
}

void CExporterFeed::Notice(uint64_t, const std::string& strText) { m_state.OnLogText(strText); }

void CExporterFeed::Table(uint64_t nAtUs, const TableAnswer& answer) {
  m_state.OnTable(answer, m_eTime == Time::Real ? answer.at : At(nAtUs));
}

}  // namespace swhost
