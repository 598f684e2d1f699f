/*
 * Runs posted jobs on a fixed set of threads: TryPost queues under the mutex, and Run takes the
 * oldest job, then executes it with the mutex released. Destruction sets the stop flag and empties
 * the queue, wakes the sleepers, then joins them.
 */
#include "exporter/WorkPool.h"

#include <pthread.h>

#include <utility>

namespace swexport {

CWorkPool::CWorkPool(size_t nThreads, size_t nQueued, const char* pszName) : m_nQueued(nQueued) {
  for (size_t i = 0; i < nThreads; ++i) {
    m_threads.emplace_back([this] { Run(); });
    pthread_setname_np(m_threads.back().native_handle(), pszName);
  }
}

CWorkPool::~CWorkPool() {
  std::deque<std::function<void()>> dropped = Stop();
  m_wake.SignalAll();
  for (std::thread& thread : m_threads) thread.join();
}

std::deque<std::function<void()>> CWorkPool::Stop() {
  std::deque<std::function<void()>> dropped;
  hostsvc::CMutexLock lock(&m_mutex);
  m_bStop = true;
  dropped.swap(m_jobs);
  return dropped;
}

bool CWorkPool::TryPost(std::function<void()> job) {
  {
    hostsvc::CMutexLock lock(&m_mutex);
    if (m_bStop || m_jobs.size() >= m_nQueued) return false;
    m_jobs.push_back(std::move(job));
  }
  m_wake.SignalAll();
  return true;
}

void CWorkPool::Run() {
  for (;;) {
    std::function<void()> job;
    {
      hostsvc::CMutexLock lock(&m_mutex);
      while (!m_bStop && m_jobs.empty()) m_wake.Wait(m_mutex);
      // Stop leaves the queue empty, so front() below may be reached only while the pool still
      // runs.
      if (m_bStop) return;
      job = std::move(m_jobs.front());
      m_jobs.pop_front();
    }
    job();
  }
}

}  // namespace swexport
