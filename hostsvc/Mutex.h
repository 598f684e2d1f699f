// The mutex and condition variable of the reference host services: std::mutex
// and std::condition_variable as capabilities that clang's thread-safety
// analysis checks, so that a field declared SYSWATCH_GUARDED_BY cannot be
// touched without its lock. Header only: the reference host program, the
// simulated host and the tests guard their fields with it too.
//
// A wait takes the mutex it unlocks, and requires it held: the analysis then
// sees which lock a wait gives up. Waits go in loops over the condition, not
// in predicates: a lambda is analysed as a function that holds no lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "host/ThreadAnnotations.h"

namespace hostsvc {

// Not recursive.
class SYSWATCH_CAPABILITY("mutex") CMutex {
 public:
  CMutex() = default;
  void Lock() SYSWATCH_ACQUIRE() { m_mutex.lock(); }
  void Unlock() SYSWATCH_RELEASE() { m_mutex.unlock(); }

 private:
  CMutex(const CMutex&) = delete;
  CMutex& operator=(const CMutex&) = delete;
  friend class CCondVar;
  std::mutex m_mutex;
};

// Locks in the constructor, unlocks in the destructor.
class SYSWATCH_SCOPED_CAPABILITY CMutexLock {
 public:
  explicit CMutexLock(CMutex* pMutex) SYSWATCH_ACQUIRE(pMutex) : m_pMutex(pMutex) {
    m_pMutex->Lock();
  }
  ~CMutexLock() SYSWATCH_RELEASE() { m_pMutex->Unlock(); }

 private:
  CMutexLock(const CMutexLock&) = delete;
  CMutexLock& operator=(const CMutexLock&) = delete;
  CMutex* const m_pMutex;
};

class CCondVar {
 public:
  using Clock = std::chrono::steady_clock;

  CCondVar() = default;
  // Unlocks mutex, waits for a signal (or a spurious wake-up), locks again.
  void Wait(CMutex& mutex) SYSWATCH_REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.m_mutex, std::adopt_lock);
    m_cv.wait(lock);
    lock.release();
  }
  // As Wait, but no later than deadline; false when the deadline passed.
  bool WaitUntil(CMutex& mutex, Clock::time_point deadline) SYSWATCH_REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.m_mutex, std::adopt_lock);
    const bool bSignalled = m_cv.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return bSignalled;
  }
  void SignalAll() { m_cv.notify_all(); }

 private:
  CCondVar(const CCondVar&) = delete;
  CCondVar& operator=(const CCondVar&) = delete;
  std::condition_variable m_cv;
};

}  // namespace hostsvc
