#include "hostsvc/MsgTransmit.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <list>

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
  if (nOwn != 0) WarnHost(pszText);
}

}  // namespace

void CMsgTransmit::SetListener(Listener listener) {
  std::list<ListenerSlot> lSlots;  // the new one, then those to destroy
  if (listener) lSlots.emplace_back(std::move(listener));
  std::list<Registration> lRegs;
  int nOwn;
  {
    CMutexLock lock(&m_mutex);
    if (!lSlots.empty()) lSlots.front().nGen = m_listenerCalls.Gen(m_mutex) + 1;
    ListenerSlot* pOld = m_lListener.empty() ? nullptr : &m_lListener.front();
    m_lReplaced.splice(m_lReplaced.end(), m_lListener);
    m_lListener.splice(m_lListener.end(), lSlots);
    // Stored before the retirement: a call counted for the new generation
    // reads the new slot.
    m_pListener.store(m_lListener.empty() ? nullptr : &m_lListener.front(),
                      std::memory_order_release);
    const int nCalls = m_listenerCalls.Retire(m_mutex);
    if (pOld) pOld->nHolds = nCalls;
    // The owner of the old listener may go away once this returns.
    nOwn = m_listenerCalls.WaitRetired(m_mutex, m_idle);
    CollectIdle(lRegs, lSlots);
  }
  LogOwnCallsRun(nOwn, "CMsgTransmit::SetListener inside a listener: returns while that call runs");
}

bool CMsgTransmit::RegisterProtocolHandler(const std::string& strType, IProtocolHandler* pHandler) {
  if (!pHandler) return false;
  std::list<Registration> lNew(1);
  lNew.front().strType = strType;
  lNew.front().pHandler = pHandler;
  CMutexLock lock(&m_mutex);
  for (const Registration& reg : m_lRegs) {
    if (reg.pHandler == pHandler && reg.strType == strType) return false;
  }
  lNew.front().nSeq = m_nNextSeq++;
  m_lRegs.splice(m_lRegs.end(), lNew);
  return true;
}

bool CMsgTransmit::UnRegisterProtocolHandler(const std::string& strType,
                                             IProtocolHandler* pHandler) {
  std::list<Registration> lOld;  // the withdrawn one, then those to destroy
  std::list<ListenerSlot> lSlots;
  int nOwn;
  {
    CMutexLock lock(&m_mutex);
    auto it = m_lRegs.begin();
    while (it != m_lRegs.end() && (it->pHandler != pHandler || it->strType != strType)) ++it;
    if (it == m_lRegs.end()) return false;
    // Out of every list while its deliveries are waited for, so that no
    // other thread destroys it meanwhile.
    lOld.splice(lOld.end(), m_lRegs, it);
    Registration& reg = lOld.front();
    reg.deliveries.Retire(m_mutex);
    nOwn = reg.deliveries.WaitRetired(m_mutex, m_idle);
    m_lWithdrawn.splice(m_lWithdrawn.end(), lOld);
    CollectIdle(lOld, lSlots);
  }
  LogOwnCallsRun(nOwn,
                 "CMsgTransmit::UnRegisterProtocolHandler inside a delivery to that handler: "
                 "returns while that delivery runs");
  return true;
}

CMsgTransmit::Registration* CMsgTransmit::EnterDelivery(const std::string& strType,
                                                        DeliveryCursor& cursor,
                                                        unsigned long& nGen) {
  CMutexLock lock(&m_mutex);
  if (!cursor.bStarted) {
    cursor.bStarted = true;
    cursor.nEnd = m_nNextSeq;
  }
  Registration* pFound = nullptr;
  cursor.bMore = false;
  for (Registration& reg : m_lRegs) {
    if (reg.nSeq >= cursor.nEnd) break;
    if (reg.nSeq < cursor.nNext || reg.strType != strType) continue;
    if (pFound) {
      cursor.bMore = true;
      break;
    }
    pFound = &reg;
  }
  if (!pFound) return nullptr;
  cursor.nNext = pFound->nSeq + 1;
  nGen = pFound->deliveries.Enter();
  return pFound;
}

bool CMsgTransmit::DeliverMsg(const std::string& strType, const std::string& strBody) {
  DeliveryCursor cursor;
  bool bDelivered = false;
  while (cursor.bMore) {
    unsigned long nGen;
    Registration* pReg = EnterDelivery(strType, cursor, nGen);
    if (!pReg) break;
    // The node stays put while the delivery is counted, withdrawn or not.
    CCallExit exit(&m_mutex, &m_idle, &pReg->deliveries, nGen);
    pReg->pHandler->handler(strBody);
    bDelivered = true;
  }
  return bDelivered;
}

bool CMsgTransmit::TransmitMsg(const std::string& strType, const std::string& strBody,
                               const std::string& strDest, int nPriority, int nFlags) {
  // Counted first, then the slot read: a slot of the generation counted
  // stays until this call ends.
  unsigned long nGen = m_listenerCalls.Enter();
  ListenerSlot* pSlot = m_pListener.load(std::memory_order_acquire);
  if (!pSlot || pSlot->nGen != nGen) {
    AbandonListenerCall(nGen);
    if (!pSlot) return false;
    // A replacement is under way; it holds the lock from the new slot's
    // store to the retirement, so that under the lock the two agree.
    CMutexLock lock(&m_mutex);
    if (m_lListener.empty()) return false;
    pSlot = &m_lListener.front();
    nGen = m_listenerCalls.Enter();
  }
  // The slot stays put while the call runs: once replaced, until its holds
  // have ended.
  CCallExit exit(&m_mutex, &m_idle, &m_listenerCalls, nGen, &pSlot->nHolds);
  return pSlot->listener({strType, strBody, strDest, nPriority, nFlags});
}

void CMsgTransmit::AbandonListenerCall(unsigned long nGen) {
  if (m_listenerCalls.LeaveCurrent(nGen)) return;
  CMutexLock lock(&m_mutex);
  for (ListenerSlot& slot : m_lReplaced) {
    if (slot.nGen == nGen) --slot.nHolds;
  }
  m_listenerCalls.LeaveRetired(m_mutex);
  m_idle.SignalAll();
}

void CMsgTransmit::CollectIdle(std::list<Registration>& lRegs, std::list<ListenerSlot>& lSlots) {
  for (auto it = m_lWithdrawn.begin(); it != m_lWithdrawn.end();) {
    auto next = std::next(it);
    if (!it->deliveries.Running(m_mutex)) lRegs.splice(lRegs.end(), m_lWithdrawn, it);
    it = next;
  }
  for (auto it = m_lReplaced.begin(); it != m_lReplaced.end();) {
    auto next = std::next(it);
    if (it->nHolds == 0) lSlots.splice(lSlots.end(), m_lReplaced, it);
    it = next;
  }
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

// Enlist and Delist take the list's lock out of the recorder's constructor
// and destructor, which the thread-safety analysis does not check.
void Enlist(CMsgTransmit* pTransmit, CSentRecorder* pRecorder) {
  LiveRecorders& live = Live();
  CMutexLock lock(&live.mutex);
  live.lLive.push_back({pTransmit, pRecorder});
}

void Delist(CSentRecorder* pRecorder) {
  LiveRecorders& live = Live();
  CMutexLock lock(&live.mutex);
  auto it = std::find_if(live.lLive.begin(), live.lLive.end(),
                         [pRecorder](const LiveRecorder& e) { return e.pRecorder == pRecorder; });
  if (it != live.lLive.end()) live.lLive.erase(it);
}

}  // namespace

// The listener records into every recorder of the transmitter, so that
// recorders made and destroyed in any order each see every message sent in
// their lifetime. It stays in place when the last one goes, answering false
// as no listener would: removing it there could remove one that a later
// recorder or the host has set meanwhile.
CSentRecorder::CSentRecorder(CMsgTransmit& transmit) : m_transmit(transmit) {
  Enlist(&transmit, this);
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
CSentRecorder::~CSentRecorder() { Delist(this); }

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
