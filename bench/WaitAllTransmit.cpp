/*
 * Calls handlers and the listener without holding the mutex, and counts the running calls instead.
 * DeliverMsg and TransmitMsg pick their target and raise its count under the mutex; a
 * CWaitAllCallExit lowers it after the call. SetListener and UnRegisterProtocolHandler first
 * change the state, then wait on m_idle until the count is 0.
 */
#include "bench/WaitAllTransmit.h"

#include <vector>

namespace bench {

namespace {

// The end of a counted call: the count drops under its mutex and whoever
// waits for it to reach 0 wakes.
class CWaitAllCallExit {
 public:
  CWaitAllCallExit(hostsvc::CMutex* pMutex, hostsvc::CCondVar* pIdle, int* pnRunning)
      : m_pMutex(pMutex), m_pIdle(pIdle), m_pnRunning(pnRunning) {}
  ~CWaitAllCallExit() { Leave(); }

 private:
  void Leave() {
    hostsvc::CMutexLock lock(m_pMutex);
    // Waiters for different counts share this condition variable, so waking just one could wake
    // the wrong one.
    if (--*m_pnRunning == 0) m_pIdle->SignalAll();
  }

  CWaitAllCallExit(const CWaitAllCallExit&) = delete;
  CWaitAllCallExit& operator=(const CWaitAllCallExit&) = delete;
  hostsvc::CMutex* const m_pMutex;
  hostsvc::CCondVar* const m_pIdle;
  int* const m_pnRunning SYSWATCH_PT_GUARDED_BY(m_pMutex);
};

}  // namespace

void CWaitAllTransmit::SetListener(hostsvc::CMsgTransmit::Listener listener) {
  hostsvc::CMutexLock lock(&m_mutex);
  // Stored before the wait: calls that start meanwhile use the new listener, yet raise the same
  // count and prolong the wait.
  m_listener = std::move(listener);
  while (m_nListenerCalls != 0) m_idle.Wait(m_mutex);
}

bool CWaitAllTransmit::RegisterProtocolHandler(const std::string& strType,
                                               IProtocolHandler* pHandler) {
  if (!pHandler) return false;
  hostsvc::CMutexLock lock(&m_mutex);
  for (const Registration& reg : m_lRegs) {
    // A withdrawn entry is no duplicate, so the pair can be registered anew while the old entry
    // drains.
    if (reg.pHandler == pHandler && reg.strType == strType && !reg.bWithdrawn) return false;
  }
  m_lRegs.push_back({strType, pHandler, 0, false});
  return true;
}

bool CWaitAllTransmit::UnRegisterProtocolHandler(const std::string& strType,
                                                 IProtocolHandler* pHandler) {
  hostsvc::CMutexLock lock(&m_mutex);
  for (auto it = m_lRegs.begin(); it != m_lRegs.end(); ++it) {
    if (it->pHandler != pHandler || it->strType != strType || it->bWithdrawn) continue;
    // From here EnterDelivery refuses the entry, so nActive can only fall while the wait releases
    // the mutex.
    it->bWithdrawn = true;
    while (it->nActive != 0) m_idle.Wait(m_mutex);
    m_lRegs.erase(it);
    return true;
  }
  return false;
}

// The pointer outlives the lock because a nonzero nActive keeps UnRegisterProtocolHandler from
// erasing the entry.
CWaitAllTransmit::Registration* CWaitAllTransmit::EnterDelivery(const std::string& strType,
                                                                IProtocolHandler* pHandler) {
  hostsvc::CMutexLock lock(&m_mutex);
  for (Registration& reg : m_lRegs) {
    if (reg.pHandler != pHandler || reg.strType != strType || reg.bWithdrawn) continue;
    ++reg.nActive;
    return &reg;
  }
  return nullptr;
}

bool CWaitAllTransmit::DeliverMsg(const std::string& strType, const std::string& strBody) {
  std::vector<IProtocolHandler*> lHandlers;
  {
    hostsvc::CMutexLock lock(&m_mutex);
    for (const Registration& reg : m_lRegs) {
      if (reg.strType == strType && !reg.bWithdrawn) lHandlers.push_back(reg.pHandler);
    }
  }
  bool bDelivered = false;
  for (IProtocolHandler* pHandler : lHandlers) {
    // Looked up again because the handler may have been unregistered since the list was copied.
    Registration* pReg = EnterDelivery(strType, pHandler);
    if (!pReg) continue;
    CWaitAllCallExit exit(&m_mutex, &m_idle, &pReg->nActive);
    pHandler->handler(strBody);
    bDelivered = true;
  }
  return bDelivered;
}

bool CWaitAllTransmit::TransmitMsg(const std::string& strType, const std::string& strBody,
                                   const std::string& strDest, int nPriority, int nFlags) {
  hostsvc::CMsgTransmit::Listener listener;
  {
    hostsvc::CMutexLock lock(&m_mutex);
    if (!m_listener) return false;
    listener = m_listener;
    // Raised under the same lock as the copy, so SetListener cannot miss a call that holds the old
    // listener.
    ++m_nListenerCalls;
  }
  CWaitAllCallExit exit(&m_mutex, &m_idle, &m_nListenerCalls);
  return listener({strType, strBody, strDest, nPriority, nFlags});
}

}  // namespace bench
