// What happens while the module runs, queued for the program's main thread:
// callers from other threads (the signal thread, the module's thread inside
// SetSleepRatio) only post, never wait on the main thread.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "hostsvc/Mutex.h"
#include "reading/Table.h"

namespace swhost {

using swread::Clock;

struct Event {
  enum class Kind { Stop, SleepRatio };
  Kind eKind;
  unsigned int nRatio;  // SleepRatio: the ratio set
  Clock::time_point at;
};

// Thread-safe. Post takes m_mutex under the module's lock and the throttle's
// listener lock (the sleep ratio listener posts), so m_mutex comes last: no
// call holding it goes out.
class CEventQueue {
 public:
  void Post(Event::Kind eKind, unsigned int nRatio = 0);
  // Waits until an event is queued or the deadline (none: no limit) has
  // passed, then hands over every queued event in order.
  std::vector<Event> WaitUntil(const std::optional<Clock::time_point>& deadline);
  // Hands over every queued event without waiting.
  std::vector<Event> Take();

 private:
  std::vector<Event> TakeLocked() SYSWATCH_REQUIRES(m_mutex);

  hostsvc::CMutex m_mutex;
  hostsvc::CCondVar m_posted;  // m_vecEvents became non-empty
  std::vector<Event> m_vecEvents SYSWATCH_GUARDED_BY(m_mutex);
};

}  // namespace swhost
