// One plain line a second on standard output: no screen control codes.
#pragma once

#include "syswatch-host/View.h"

namespace host {

class CPlainView : public IView {
 public:
  std::vector<Event> WaitUntil(CEventQueue& events, Clock::time_point deadline) override;
  void Show(const ViewInput& input) override;
};

}  // namespace host
