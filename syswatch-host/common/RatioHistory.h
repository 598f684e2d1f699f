// The sleep ratio as the module set it over the run: the module calls
// SetSleepRatio on every pass that regulates, mostly with the ratio it had;
// only the last change is kept, so that a run of any length holds no more.
#pragma once

#include <optional>
#include <vector>

#include "syswatch-host/common/Events.h"

namespace swhost {

struct RatioChange {
  double dAt;  // seconds since the start
  unsigned int nFrom;
  unsigned int nTo;
};

class CRatioHistory {
 public:
  CRatioHistory(Clock::time_point start, unsigned int nRatio);

  // Takes the SleepRatio events among vecEvents; the changes they make.
  std::vector<RatioChange> Add(const std::vector<Event>& vecEvents);
  unsigned int Current() const { return m_nRatio; }
  const std::optional<RatioChange>& LastChange() const { return m_lastChange; }

 private:
  Clock::time_point m_start;
  unsigned int m_nRatio;
  std::optional<RatioChange> m_lastChange;
};

}  // namespace swhost
