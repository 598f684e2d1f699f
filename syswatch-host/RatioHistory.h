// The sleep ratio as the module set it over the run: the module calls
// SetSleepRatio on every pass that regulates, mostly with the ratio it had;
// only the changes are kept.
#pragma once

#include <optional>
#include <vector>

#include "syswatch-host/Events.h"

namespace host {

struct RatioChange {
  double dAt;  // seconds since the start
  unsigned int nFrom;
  unsigned int nTo;
};

class CRatioHistory {
 public:
  CRatioHistory(Clock::time_point start, unsigned int nRatio);

  // Takes the SleepRatio events among lEvents.
  void Add(const std::vector<Event>& lEvents);
  unsigned int Current() const { return m_nRatio; }
  std::optional<RatioChange> LastChange() const;
  const std::vector<RatioChange>& Changes() const { return m_lChanges; }

 private:
  Clock::time_point m_start;
  unsigned int m_nRatio;
  std::vector<RatioChange> m_lChanges;
};

}  // namespace host
