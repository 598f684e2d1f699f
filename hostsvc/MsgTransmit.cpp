#include "hostsvc/MsgTransmit.h"

#include <atomic>
#include <vector>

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
  std::lock_guard<std::mutex> lock(m_mutex);
  m_listener = std::move(listener);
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

bool CMsgTransmit::DeliverMsg(const std::string& strType, const std::string& strBody) {
  std::vector<Registration*> lTargets;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (Registration& reg : m_lRegs) {
      if (reg.strType != strType || reg.bWithdrawn) continue;
      ++reg.nActive;
      lTargets.push_back(&reg);
    }
  }
  for (Registration* pReg : lTargets) {
    pReg->pHandler->handler(strBody);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (--pReg->nActive == 0) m_idle.notify_all();
  }
  return !lTargets.empty();
}

bool CMsgTransmit::TransmitMsg(const std::string& strType, const std::string& strBody,
                               const std::string& strDest, int nPriority, int nFlags) {
  Listener listener;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    listener = m_listener;
  }
  if (!listener) return false;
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
