// The end of a call that a counter counts as running, on every way out of
// its scope (an exception included): the count drops under its mutex and
// whoever waits for it to reach 0 wakes.
#pragma once

#include "host/Mutex.h"

namespace hostsvc {

class CCallExit {
 public:
  // REQUIRES: *pnRunning already counts this call.
  CCallExit(CMutex* pMutex, CCondVar* pIdle, int* pnRunning)
      : m_pMutex(pMutex), m_pIdle(pIdle), m_pnRunning(pnRunning) {}
  ~CCallExit() { Leave(); }

 private:
  // Out of the destructor, which the thread-safety analysis does not check.
  void Leave() {
    CMutexLock lock(m_pMutex);
    if (--*m_pnRunning == 0) m_pIdle->SignalAll();
  }

  CCallExit(const CCallExit&) = delete;
  CCallExit& operator=(const CCallExit&) = delete;
  CMutex* const m_pMutex;
  CCondVar* const m_pIdle;
  int* const m_pnRunning SYSWATCH_PT_GUARDED_BY(m_pMutex);
};

}  // namespace hostsvc
