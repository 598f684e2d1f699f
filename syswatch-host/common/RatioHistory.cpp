/*
 * Reduces a stream of events to real changes of the sleep ratio, carrying the current ratio from
 * one Add call to the next.
 */
#include "syswatch-host/common/RatioHistory.h"

namespace swhost {

CRatioHistory::CRatioHistory(Clock::time_point start, unsigned int nRatio)
    : m_start(start), m_nRatio(nRatio) {}

std::vector<RatioChange> CRatioHistory::Add(const std::vector<Event>& vecEvents) {
  std::vector<RatioChange> vecChanges;
  for (const Event& event : vecEvents) {
    // From ratio 5, events of 5, 7, 7 yield one change, 5 to 7.
    if (event.eKind != Event::Kind::SleepRatio || event.nRatio == m_nRatio) continue;
    double dAt = std::chrono::duration<double>(event.at - m_start).count();
    m_lastChange = RatioChange{dAt, m_nRatio, event.nRatio};
    m_nRatio = event.nRatio;
    vecChanges.push_back(*m_lastChange);
  }
  return vecChanges;
}

}  // namespace swhost
