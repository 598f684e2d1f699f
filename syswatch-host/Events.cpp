/*
 * Passes events between threads through one mutex-guarded vector, which a taker moves out whole,
 * leaving it empty for the next batch.
 */
#include "syswatch-host/Events.h"

namespace host {

void CEventQueue::Post(Event::Kind eKind, unsigned int nRatio) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lEvents.push_back({eKind, nRatio, Clock::now()});
  }
  m_posted.notify_one();
}

std::vector<Event> CEventQueue::WaitUntil(const std::optional<Clock::time_point>& deadline) {
  std::unique_lock<std::mutex> lock(m_mutex);
  auto posted = [this] { return !m_lEvents.empty(); };
  // The predicate absorbs spurious wakeups; after a timeout the returned batch is empty.
  if (deadline)
    m_posted.wait_until(lock, *deadline, posted);
  else
    m_posted.wait(lock, posted);
  return std::move(m_lEvents);
}

std::vector<Event> CEventQueue::Take() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return std::move(m_lEvents);
}

}  // namespace host
