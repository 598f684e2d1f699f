#include "reading/Poller.h"

#include <pthread.h>

namespace swread {

CTablePoller::CTablePoller(Query query, NameOf nameOf, Clock::duration every, Answered answered)
    : m_query(std::move(query)),
      m_nameOf(std::move(nameOf)),
      m_every(every),
      m_answered(std::move(answered)) {}

CTablePoller::~CTablePoller() { Stop(); }

void CTablePoller::Start() {
  m_thread = std::thread(&CTablePoller::Run, this);
  // Named from here, so that it carries its name once Start returns: the
  // name users see in the module's table.
  pthread_setname_np(m_thread.native_handle(), "Poller");
}

void CTablePoller::RequestStop() {
  {
    hostsvc::CMutexLock lock(&m_mutex);
    m_bStop = true;
  }
  m_stopped.SignalAll();
}

void CTablePoller::Join() {
  if (m_thread.joinable()) m_thread.join();
}

void CTablePoller::Stop() {
  RequestStop();
  Join();
}

PollerState CTablePoller::State() {
  hostsvc::CMutexLock lock(&m_mutex);
  return m_state;
}

bool CTablePoller::Pause() {
  hostsvc::CMutexLock lock(&m_mutex);
  const Clock::time_point next = Clock::now() + m_every;
  while (!m_bStop && m_stopped.WaitUntil(m_mutex, next)) {
  }
  return !m_bStop;
}

void CTablePoller::Run() {
  do {
    {
      hostsvc::CMutexLock lock(&m_mutex);
      if (m_bStop) return;
      m_state.askedAt = Clock::now();
    }
    TableAnswer answer = Ask(m_query);
    // Names are read once the module's lock is released.
    for (ThreadRow& row : answer.vecRows) row.strName = m_nameOf(row.nTid);
    answer.at = Clock::now();
    {
      hostsvc::CMutexLock lock(&m_mutex);
      m_state.answer = answer;
      m_state.askedAt.reset();
      ++m_state.nAnswers;
    }
    if (m_answered) m_answered(answer);
  } while (Pause());
}

}  // namespace swread
