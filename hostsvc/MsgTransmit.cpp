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
  CMutexLock lock(&m_mutex);
  m_listener = std::move(listener);
  // The owner of the old listener may go away once this returns.
  while (m_nListenerCalls != 0) m_idle.Wait(m_mutex);
}

bool CMsgTransmit::RegisterProtocolHandler(const std::string& strType,
                                           IProtocolHandler* pHandler) {
  if (!pHandler) return false;
  CMutexLock lock(&m_mutex);
  for (const Registration& reg : m_lRegs) {
    if (reg.pHandler == pHandler && reg.strType == strType && !reg.bWithdrawn)
      return false;
  }
  m_lRegs.push_back({strType, pHandler, 0, false});
  return true;
}

bool CMsgTransmit::UnRegisterProtocolHandler(const std::string& strType,
                                             IProtocolHandler* pHandler) {
  CMutexLock lock(&m_mutex);
  for (auto it = m_lRegs.begin(); it != m_lRegs.end(); ++it) {
    if (it->pHandler != pHandler || it->strType != strType || it->bWithdrawn)
      continue;
    it->bWithdrawn = true;
    while (it->nActive != 0) m_idle.Wait(m_mutex);
    m_lRegs.erase(it);
    return true;
  }
  return false;
}

CMsgTransmit::Registration* CMsgTransmit::EnterDelivery(const std::string& strType,
                                                        IProtocolHandler* pHandler) {
  CMutexLock lock(&m_mutex);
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
    CMutexLock lock(&m_mutex);
    for (const Registration& reg : m_lRegs) {
      if (reg.strType == strType && !reg.bWithdrawn) lHandlers.push_back(reg.pHandler);
    }
  }
  bool bDelivered = false;
  for (IProtocolHandler* pHandler : lHandlers) {
    // A handler unregistered since the list was taken gets nothing.
    Registration* pReg = EnterDelivery(strType, pHandler);
    if (!pReg) continue;
    CCallExit exit(&m_mutex, &m_idle, &pReg->nActive);
    pHandler->handler(strBody);
    bDelivered = true;
  }
  return bDelivered;
}

bool CMsgTransmit::TransmitMsg(const std::string& strType, const std::string& strBody,
                               const std::string& strDest, int nPriority, int nFlags) {
  Listener listener;
  {
    CMutexLock lock(&m_mutex);
    if (!m_listener) return false;
    listener = m_listener;
    ++m_nListenerCalls;
  }
  CCallExit exit(&m_mutex, &m_idle, &m_nListenerCalls);
  return listener({strType, strBody, strDest, nPriority, nFlags});
}

size_t CMsgTransmit::RegisteredCount() {
  CMutexLock lock(&m_mutex);
  size_t n = 0;
  for (const Registration& reg : m_lRegs) n += reg.bWithdrawn ? 0 : 1;
  return n;
}

CSentRecorder::CSentRecorder(CMsgTransmit& transmit) : m_transmit(transmit) {
  m_transmit.SetListener([this](const SentMsg& msg) {
    CMutexLock lock(&m_mutex);
    m_lSent.push_back(msg);
    return true;
  });
}

CSentRecorder::~CSentRecorder() { m_transmit.SetListener(nullptr); }

std::vector<SentMsg> CSentRecorder::Sent() {
  CMutexLock lock(&m_mutex);
  return m_lSent;
}

std::vector<SentMsg> CSentRecorder::Take() {
  std::vector<SentMsg> lSent;
  CMutexLock lock(&m_mutex);
  lSent.swap(m_lSent);
  return lSent;
}

}  // namespace hostsvc

IMsgTransmit* GetMsgTransmitInstance() { return hostsvc::g_pTransmit.load(); }
