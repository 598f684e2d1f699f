/*
 * Producers append under one lock, and a consumer takes the whole batch by a swap, so events leave
 * once and in the order posted.
 */
#include "syswatch-host/common/Events.h"

namespace swhost {

void CEventQueue::Post(Event::Kind eKind, unsigned int nRatio) {
  {
    hostsvc::CMutexLock lock(&m_mutex);
    m_vecEvents.push_back({eKind, nRatio, Clock::now()});
  }
  m_posted.SignalAll();
}

std::vector<Event> CEventQueue::WaitUntil(const std::optional<Clock::time_point>& deadline) {
  hostsvc::CMutexLock lock(&m_mutex);
  // Checked again after each wake-up, which may be spurious; past the deadline the result can be
  // empty.
  while (m_vecEvents.empty()) {
    if (!deadline)
      m_posted.Wait(m_mutex);
    else if (!m_posted.WaitUntil(m_mutex, *deadline))
      break;
  }
  return TakeLocked();
}

std::vector<Event> CEventQueue::Take() {
  hostsvc::CMutexLock lock(&m_mutex);
  return TakeLocked();
}

std::vector<Event> CEventQueue::TakeLocked() {
  std::vector<Event> vecEvents;
  vecEvents.swap(m_vecEvents);
  return vecEvents;
}

}  // namespace swhost
