// Where `run` shows its readings: the live view on a terminal, or one plain
// line a second.
#pragma once

#include <vector>

#include "syswatch-host/common/Events.h"
#include "syswatch-host/run/ViewModel.h"

namespace swhost {

class IView {
 public:
  virtual ~IView() = default;
  // Waits until the deadline or the first event, and hands over the events
  // queued by then (a view may queue a stop of its own, e.g. for a key).
  virtual std::vector<Event> WaitUntil(CEventQueue& events, Clock::time_point deadline) = 0;
  virtual void Show(const ViewInput& input) = 0;
};

}  // namespace swhost
