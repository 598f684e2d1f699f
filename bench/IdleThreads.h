// Idle threads in the calling process, so that a scan of its task
// directory meets a known number of threads. Each blocks in a futex wait
// and uses no CPU until it is told to end.
#pragma once

#include <pthread.h>

#include <deque>
#include <vector>

#include "hostsvc/Mutex.h"

namespace bench {

class IdleThreads {
 public:
  IdleThreads() = default;
  ~IdleThreads();  // ends them all

  // Starts or ends threads until exactly n are running. False when the
  // system refuses a thread (those started stay).
  bool Resize(size_t n);
  size_t Size() const { return m_lThreads.size(); }

 private:
  IdleThreads(const IdleThreads&) = delete;
  IdleThreads& operator=(const IdleThreads&) = delete;

  struct Start {
    IdleThreads* pOwner;
    size_t nIndex;
  };
  static void* Main(void* pArg);

  hostsvc::CMutex m_mutex;
  hostsvc::CCondVar m_cv;                             // m_nWanted fell
  size_t m_nWanted SYSWATCH_GUARDED_BY(m_mutex) = 0;  // thread i ends once i >= m_nWanted
  std::vector<pthread_t> m_lThreads;
  std::deque<Start> m_lStarts;  // stays put while threads read it
};

}  // namespace bench
