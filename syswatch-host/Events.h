// What happens while the module runs, queued for the program's main thread:
// callers from other threads (the signal thread, the module's thread inside
// SetSleepRatio) only post, never wait on the main thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

namespace host {

using Clock = std::chrono::steady_clock;

struct Event {
  enum class Kind { Stop, SleepRatio };
  Kind eKind;
  unsigned int nRatio;  // SleepRatio: the ratio set
  Clock::time_point at;
};

class CEventQueue {
 public:
  void Post(Event::Kind eKind, unsigned int nRatio = 0);
  // Waits until an event is queued or the deadline (none: no limit) has
  // passed, then hands over every queued event in order.
  std::vector<Event> WaitUntil(const std::optional<Clock::time_point>& deadline);
  // Hands over every queued event without waiting.
  std::vector<Event> Take();

 private:
  std::mutex m_mutex;
  std::condition_variable m_posted;
  std::vector<Event> m_lEvents;  // guarded by m_mutex
};

}  // namespace host
