#include "hostsvc/MsgTransmit.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "hostsvc/Log.h"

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

namespace {

// The note of a call that returns while the caller is still inside the
// callback it waits for.
void LogOwnCallsRun(int nOwn, const char* pszText) {
  if (nOwn != 0) Emit({qel::QEL_LOG_WARN, pszText, nullptr, 0});
}

}  // namespace

void CMsgTransmit::SetListener(Listener listener) {
  Listener old;
  int nOwn;
  {
    CMutexLock lock(&m_mutex);
    old.swap(m_listener);
    m_listener = std::move(listener);
    m_listenerCalls.Retire();
    // The owner of the old listener may go away once this returns.
    nOwn = m_listenerCalls.WaitRetired(m_mutex, m_idle);
  }
  LogOwnCallsRun(nOwn, "CMsgTransmit::SetListener inside a listener: returns while that call runs");
}

bool CMsgTransmit::RegisterProtocolHandler(const std::string& strType, IProtocolHandler* pHandler) {
  if (!pHandler) return false;
  CMutexLock lock(&m_mutex);
  for (const RegistrationPtr& pReg : m_lRegs) {
    if (pReg->pHandler == pHandler && pReg->strType == strType) return false;
  }
  m_lRegs.push_back(std::make_shared<Registration>());
  Registration& reg = *m_lRegs.back();
  reg.strType = strType;
  reg.pHandler = pHandler;
  return true;
}

bool CMsgTransmit::UnRegisterProtocolHandler(const std::string& strType,
                                             IProtocolHandler* pHandler) {
  int nOwn;
  {
    CMutexLock lock(&m_mutex);
    auto it = m_lRegs.begin();
    while (it != m_lRegs.end() && ((*it)->pHandler != pHandler || (*it)->strType != strType)) ++it;
    if (it == m_lRegs.end()) return false;
    RegistrationPtr pReg = *it;
    m_lRegs.erase(it);
    pReg->deliveries.Retire();
    nOwn = pReg->deliveries.WaitRetired(m_mutex, m_idle);
  }
  LogOwnCallsRun(nOwn,
                 "CMsgTransmit::UnRegisterProtocolHandler inside a delivery to that handler: "
                 "returns while that delivery runs");
  return true;
}

bool CMsgTransmit::EnterDelivery(const RegistrationPtr& pReg, unsigned long& nGen) {
  CMutexLock lock(&m_mutex);
  if (std::find(m_lRegs.begin(), m_lRegs.end(), pReg) == m_lRegs.end()) return false;
  nGen = pReg->deliveries.Enter();
  return true;
}

bool CMsgTransmit::DeliverMsg(const std::string& strType, const std::string& strBody) {
  std::vector<RegistrationPtr> lRegs;
  {
    CMutexLock lock(&m_mutex);
    for (const RegistrationPtr& pReg : m_lRegs) {
      if (pReg->strType == strType) lRegs.push_back(pReg);
    }
  }
  bool bDelivered = false;
  for (const RegistrationPtr& pReg : lRegs) {
    // A handler unregistered since the list was taken gets nothing.
    unsigned long nGen;
    if (!EnterDelivery(pReg, nGen)) continue;
    CCallExit exit(&m_mutex, &m_idle, &pReg->deliveries, nGen);
    pReg->pHandler->handler(strBody);
    bDelivered = true;
  }
  return bDelivered;
}

bool CMsgTransmit::TransmitMsg(const std::string& strType, const std::string& strBody,
                               const std::string& strDest, int nPriority, int nFlags) {
  Listener listener;
  unsigned long nGen;
  {
    CMutexLock lock(&m_mutex);
    if (!m_listener) return false;
    listener = m_listener;
    nGen = m_listenerCalls.Enter();
  }
  CCallExit exit(&m_mutex, &m_idle, &m_listenerCalls, nGen);
  return listener({strType, strBody, strDest, nPriority, nFlags});
}

size_t CMsgTransmit::RegisteredCount() {
  CMutexLock lock(&m_mutex);
  return m_lRegs.size();
}

namespace {

// A recorder alive, and the transmitter it records. A type of this file
// alone, so that the library exports nothing for the list of them.
struct LiveRecorder {
  CMsgTransmit* pTransmit;
  CSentRecorder* pRecorder;
};

// Never destroyed: a recorder of static storage may outlive any other static.
struct LiveRecorders {
  // Taken by the sending threads while they record, before a recorder's own.
  CMutex mutex;
  std::vector<LiveRecorder> lLive SYSWATCH_GUARDED_BY(mutex);
};

LiveRecorders& Live() {
  static LiveRecorders* s_pLive = new LiveRecorders;
  return *s_pLive;
}

}  // namespace

// The listener records into every recorder of the transmitter, so that
// recorders made and destroyed in any order each see every message sent in
// their lifetime. It stays in place when the last one goes, answering false
// as no listener would: removing it there could remove one that a later
// recorder or the host has set meanwhile.
CSentRecorder::CSentRecorder(CMsgTransmit& transmit) : m_transmit(transmit) {
  LiveRecorders& live = Live();
  {
    CMutexLock lock(&live.mutex);
    live.lLive.push_back({&transmit, this});
  }
  CMsgTransmit* pTransmit = &transmit;
  m_transmit.SetListener([pTransmit](const SentMsg& msg) {
    LiveRecorders& live = Live();
    CMutexLock lock(&live.mutex);
    bool bRecorded = false;
    for (const LiveRecorder& entry : live.lLive) {
      if (entry.pTransmit != pTransmit) continue;
      CMutexLock own(&entry.pRecorder->m_mutex);
      entry.pRecorder->m_lSent.push_back(msg);
      bRecorded = true;
    }
    return bRecorded;
  });
}

// Once it is off the list, no sending thread touches it.
CSentRecorder::~CSentRecorder() {
  LiveRecorders& live = Live();
  CMutexLock lock(&live.mutex);
  auto it = std::find_if(live.lLive.begin(), live.lLive.end(),
                         [this](const LiveRecorder& entry) { return entry.pRecorder == this; });
  if (it != live.lLive.end()) live.lLive.erase(it);
}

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
