#include "hostsvc/MsgTransmit.h"

#include <atomic>
#include <vector>

#include "hostsvc/CallExit.h"

namespace hostsvc {

namespace {

std::atomic<IMsgTransmit*> g_pTransmit{&DefaultMsgTransmit()};

}  // namespace

CMsgTransmit& DefaultMsgTransmit() {
  static CMsgTransmit s_transmit;
  return s_transmit;
}

IMsgTransmit* SetMsgTransmitInstance(IMsgTransmit* pTransmit) {
  return g_pTransmit.exchange(pTransmit);
}

void CMsgTransmit::SetListener(Listener listener) {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_listener = std::move(listener);
  // The owner of the old listener may go away once this returns.
  m_idle.wait(lock, [this] { return m_nListenerCalls == 0; });
}

bool CMsgTransmit::RegisterProtocolHandler(const std::string& strType,
                                           IProtocolHandler* pHandler) {
  if (!pHandler) return false;
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const Registration& reg : m_lRegs) {
    if (reg.pHandler == pHandler && reg.strType == strType && !reg.bWithdrawn)
      return false;
  }
  m_lRegs.push_back({strType, pHandler, 0, false});
  return true;
}

bool CMsgTransmit::UnRegisterProtocolHandler(const std::string& strType,
                                             IProtocolHandler* pHandler) {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (auto it = m_lRegs.begin(); it != m_lRegs.end(); ++it) {
    if (it->pHandler != pHandler || it->strType != strType || it->bWithdrawn)
      continue;
    it->bWithdrawn = true;
    m_idle.wait(lock, [&] { return it->nActive == 0; });
    m_lRegs.erase(it);
    return true;
  }
  return false;
}

CMsgTransmit::Registration* CMsgTransmit::EnterDelivery(const std::string& strType,
                                                        IProtocolHandler* pHandler) {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (Registration& reg : m_lRegs) {
    if (reg.pHandler != pHandler || reg.strType != strType || reg.bWithdrawn) continue;
    ++reg.nActive;
    return &reg;
  }
  return nullptr;
}

bool CMsgTransmit::DeliverMsg(const std::string& strType, const std::string& strBody) {
  std::vector<IProtocolHandler*> lHandlers;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const Registration& reg : m_lRegs) {
      if (reg.strType == strType && !reg.bWithdrawn) lHandlers.push_back(reg.pHandler);
    }
  }
  bool bDelivered = false;
  for (IProtocolHandler* pHandler : lHandlers) {
    // A handler unregistered since the list was taken gets nothing.
    Registration* pReg = EnterDelivery(strType, pHandler);
    if (!pReg) continue;
    CCallExit exit(m_mutex, m_idle, pReg->nActive);
    pHandler->handler(strBody);
    bDelivered = true;
  }
  return bDelivered;
}

bool CMsgTransmit::TransmitMsg(const std::string& strType, const std::string& strBody,
                               const std::string& strDest, int nPriority, int nFlags) {
  Listener listener;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_listener) return false;
    listener = m_listener;
    ++m_nListenerCalls;
  }
  CCallExit exit(m_mutex, m_idle, m_nListenerCalls);
  return listener({strType, strBody, strDest, nPriority, nFlags});
}

size_t CMsgTransmit::RegisteredCount() {
  std::lock_guard<std::mutex> lock(m_mutex);
  size_t n = 0;
  for (const Registration& reg : m_lRegs) n += reg.bWithdrawn ? 0 : 1;
  return n;
}

}  // namespace hostsvc

IMsgTransmit* GetMsgTransmitInstance() { return hostsvc::g_pTransmit.load(); }
