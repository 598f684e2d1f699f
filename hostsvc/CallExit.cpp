#include "hostsvc/CallExit.h"

namespace hostsvc {

namespace {

// The innermost counted call that this thread is inside of.
thread_local CCallExit* t_pInnermost = nullptr;

}  // namespace

int CCallCount::WaitRetired(CMutex& mutex, CCondVar& idle) {
  const int nOwn = CCallExit::OwnCallsBefore(this, m_nGen);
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

bool CCallCount::Leave(unsigned long nGen) {
  if (nGen == m_nGen) {
    --m_nCurrent;
    return false;
  }
  --m_nRetired;
  return true;
}

CCallExit::CCallExit(CMutex* pMutex, CCondVar* pIdle, CCallCount* pCount, unsigned long nGen)
    : m_pMutex(pMutex), m_pIdle(pIdle), m_pCount(pCount), m_nGen(nGen), m_pOuter(t_pInnermost) {
  t_pInnermost = this;
}

CCallExit::~CCallExit() {
  t_pInnermost = m_pOuter;
  Leave();
}

void CCallExit::Leave() {
  CMutexLock lock(m_pMutex);
  if (m_pCount->Leave(m_nGen)) m_pIdle->SignalAll();
}

int CCallExit::OwnCallsBefore(const CCallCount* pCount, unsigned long nGen) {
  int n = 0;
  for (const CCallExit* p = t_pInnermost; p; p = p->m_pOuter)
    n += p->m_pCount == pCount && p->m_nGen < nGen;
  return n;
}

}  // namespace hostsvc
