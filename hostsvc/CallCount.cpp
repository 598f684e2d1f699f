#include "hostsvc/CallCount.h"

namespace hostsvc {

namespace {

// The innermost counted call that this thread is inside of. The library is
// loaded with its host program, never opened later, so its thread-local
// storage is static and reached without a call.
__attribute__((tls_model("initial-exec"))) thread_local CCallExit* t_pInnermost = nullptr;

}  // namespace

int CCallCount::WaitRetired(CMutex& mutex, CCondVar& idle) {
  const int nOwn = CCallExit::OwnCallsBefore(this, Gen());
  if (nOwn == 0) {
    while (m_nRetired != 0) idle.Wait(mutex);
    return 0;
  }
  // This thread's calls cannot end while it waits; nor can those of another
  // thread parked so, and the two would wait for each other for ever. Parked
  // threads wait only for the calls of threads that are not.
  m_nParked += nOwn;
  idle.SignalAll();
  while (m_nRetired > m_nParked) idle.Wait(mutex);
  m_nParked -= nOwn;
  return nOwn;
}

CCallExit::CCallExit(CMutex* pMutex, CCondVar* pIdle, CCallCount* pCount, unsigned long nGen,
                     int* pnHolds)
    : m_pMutex(pMutex),
      m_pIdle(pIdle),
      m_pCount(pCount),
      m_nGen(nGen),
      m_pnHolds(pnHolds),
      m_pOuter(t_pInnermost) {
  t_pInnermost = this;
}

CCallExit::~CCallExit() {
  t_pInnermost = m_pOuter;
  Leave();
}

void CCallExit::Leave() {
  if (m_pCount->LeaveCurrent(m_nGen)) return;
  // Signalled under the lock: once it is released, the waiter may return and
  // its service go away.
  CMutexLock lock(m_pMutex);
  if (m_pnHolds) --*m_pnHolds;
  m_pCount->LeaveRetired(*m_pMutex);
  m_pIdle->SignalAll();
}

int CCallExit::OwnCallsBefore(const CCallCount* pCount, unsigned long nGen) {
  int n = 0;
  for (const CCallExit* p = t_pInnermost; p; p = p->m_pOuter)
    n += p->m_pCount == pCount && p->m_nGen < nGen;
  return n;
}

}  // namespace hostsvc
