/*
 * Parks threads and ends them from the highest index down: Resize publishes the wanted count under
 * the mutex, and Main compares its thread's index with it.
 */
#include "bench/IdleThreads.h"

namespace bench {

namespace {

constexpr size_t kStackBytes = size_t{64} * 1024;  // 10,000 threads stay cheap

}  // namespace

IdleThreads::~IdleThreads() { Resize(0); }

void* IdleThreads::Main(void* pArg) {
  const Start& start = *static_cast<Start*>(pArg);
  IdleThreads& owner = *start.pOwner;
  hostsvc::CMutexLock lock(&owner.m_mutex);
  while (start.nIndex < owner.m_nWanted) owner.m_cv.Wait(owner.m_mutex);
  return nullptr;
}

bool IdleThreads::Resize(size_t n) {
  {
    hostsvc::CMutexLock lock(&m_mutex);
    // Set before any thread starts: one whose index is not below the count would end at once.
    m_nWanted = n;
  }
  if (n < m_lThreads.size()) {
    m_cv.SignalAll();
    for (size_t i = n; i < m_lThreads.size(); ++i) pthread_join(m_lThreads[i], nullptr);
    m_lThreads.resize(n);
    return true;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackBytes);
  while (m_lThreads.size() < n) {
    const size_t i = m_lThreads.size();
    // Records outlive their threads: going from 5 to 3 and then to 4, thread 3 reuses
    // m_lStarts[3].
    if (m_lStarts.size() == i) m_lStarts.push_back({this, i});
    pthread_t thread;
    if (pthread_create(&thread, &attr, &Main, &m_lStarts[i]) != 0) break;
    m_lThreads.push_back(thread);
  }
  pthread_attr_destroy(&attr);
  return m_lThreads.size() == n;
}

}  // namespace bench
