// A few threads for the endpoint's work that must not hold its loop (a
// bcrypt), with a bounded queue: a job that finds it full is refused, so that
// a flood of such work costs the flood, not memory or the other clients.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "hostsvc/Mutex.h"

namespace swexport {

class CWorkPool {
 public:
  // nThreads threads named pszName; at most nQueued jobs waiting.
  CWorkPool(size_t nThreads, size_t nQueued, const char* pszName);
  // Drops the jobs not started and waits for those running.
  ~CWorkPool();

  // Queues job; false (job dropped) when nQueued jobs wait already.
  bool TryPost(std::function<void()> job);

 private:
  CWorkPool(const CWorkPool&) = delete;
  CWorkPool& operator=(const CWorkPool&) = delete;
  void Run();
  // Stops taking jobs; the jobs not started, to be dropped out of the lock.
  std::deque<std::function<void()>> Stop();

  const size_t m_nQueued;
  hostsvc::CMutex m_mutex;  // held only to queue or take a job
  hostsvc::CCondVar m_wake;
  std::deque<std::function<void()>> m_jobs SYSWATCH_GUARDED_BY(m_mutex);
  bool m_bStop SYSWATCH_GUARDED_BY(m_mutex) = false;
  std::vector<std::thread> m_threads;
};

}  // namespace swexport
