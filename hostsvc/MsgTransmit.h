// The reference message transmitter.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "host/MsgTransmit.h"
#include "hostsvc/CallCount.h"
#include "hostsvc/Mutex.h"

namespace hostsvc {

struct SentMsg {
  std::string strType;
  std::string strBody;
  std::string strDest;
  int nPriority;
  int nFlags;
};

// Delivers each message on the thread that calls DeliverMsg, to every
// handler registered for its type when the delivery starts, in the order
// registered, but those unregistered before their turn. Thread-safe.
//
// Calls back into the transmitter from inside its own callbacks: a handler
// or listener may send, deliver and register. It may also unregister the
// handler it runs in (a module stopping there) and replace the listener it
// runs in: those calls cannot wait for the callback they are made from, so
// they log that they return while it still runs and wait only for the
// callback's runs on other threads.
class CMsgTransmit : public IMsgTransmit {
 public:
  // Receives every TransmitMsg; its result is TransmitMsg's (false without a
  // listener). Called on the sending thread, with no lock of the
  // transmitter held: the one copy that SetListener took, concurrently on
  // concurrent senders.
  using Listener = std::function<bool(const SentMsg&)>;

  CMsgTransmit() = default;
  ~CMsgTransmit() override = default;

  // Returns once no call of the listeners it replaces runs on another thread
  // (calls of the new one do not hold it up).
  void SetListener(Listener listener);

  // False when pHandler is null or already registered for strType.
  bool RegisterProtocolHandler(const std::string& strType, IProtocolHandler* pHandler) override;
  bool UnRegisterProtocolHandler(const std::string& strType, IProtocolHandler* pHandler) override;
  bool DeliverMsg(const std::string& strType, const std::string& strBody) override;
  bool TransmitMsg(const std::string& strType, const std::string& strBody,
                   const std::string& strDest, int nPriority, int nFlags) override;

  // Handlers registered now, for all types.
  size_t RegisteredCount();

 private:
  struct Registration {
    unsigned long nSeq;  // the order of registrations
    std::string strType;
    IProtocolHandler* pHandler;
    CCallCount deliveries;  // retired when withdrawn
  };
  struct ListenerSlot {
    explicit ListenerSlot(Listener fn) : listener(std::move(fn)) {}
    const Listener listener;
    // The generation of m_listenerCalls in which it is the listener, set
    // before m_pListener points to it.
    unsigned long nGen = 0;
    int nHolds = 0;  // once replaced, the calls still running in it
  };
  // Where one delivery has got to among the registrations.
  struct DeliveryCursor {
    bool bStarted = false;
    unsigned long nNext = 0;  // the least sequence number not yet delivered to
    unsigned long nEnd = 0;   // registrations from this one on came later
    bool bMore = true;        // a further registration of the type was listed
  };

  // Counts a delivery to the next registration of strType after the cursor
  // and moves the cursor past it; null when none is left.
  Registration* EnterDelivery(const std::string& strType, DeliveryCursor& cursor,
                              unsigned long& nGen);
  // Ends a listener call counted in nGen that found no listener of that
  // generation to run.
  void AbandonListenerCall(unsigned long nGen);
  // Moves into lRegs and lSlots the withdrawn registrations and replaced
  // listener slots that no call runs in any more, to be destroyed once the
  // lock is released.
  void CollectIdle(std::list<Registration>& lRegs, std::list<ListenerSlot>& lSlots)
      SYSWATCH_REQUIRES(m_mutex);

  CMutex m_mutex;
  CCondVar m_idle;  // a call of a withdrawn handler or a replaced listener ended
  // In the order made; a delivery runs in its registration's node, which
  // stays put.
  std::list<Registration> m_lRegs SYSWATCH_GUARDED_BY(m_mutex);
  // Withdrawn from inside deliveries to them: kept until those end.
  std::list<Registration> m_lWithdrawn SYSWATCH_GUARDED_BY(m_mutex);
  unsigned long m_nNextSeq SYSWATCH_GUARDED_BY(m_mutex) = 0;
  // The listener, if any: one slot, in which its calls run.
  std::list<ListenerSlot> m_lListener SYSWATCH_GUARDED_BY(m_mutex);
  // Replaced, until the calls running in them end.
  std::list<ListenerSlot> m_lReplaced SYSWATCH_GUARDED_BY(m_mutex);
  // The slot of m_lListener or null: stored under the lock, read by
  // TransmitMsg without it.
  std::atomic<ListenerSlot*> m_pListener{nullptr};
  // Entered and, while current, ended without the lock (CCallCount says
  // how); its other members take m_mutex.
  CCallCount m_listenerCalls;
};

// The process's reference transmitter.
CMsgTransmit& DefaultMsgTransmit();

// Records what is sent through a transmitter, from whichever thread sends
// it, from construction to destruction. Its construction sets that
// transmitter's listener (replacing any other listener but the recorders'
// own): every recorder of one transmitter alive records every message, in
// whatever order recorders are made and destroyed.
class CSentRecorder {
 public:
  explicit CSentRecorder(CMsgTransmit& transmit = DefaultMsgTransmit());
  // Stops recording; a listener call running on another thread has ended
  // with this recorder when it returns.
  ~CSentRecorder();

  // Every message recorded and not yet taken, in the order sent.
  std::vector<SentMsg> Sent();
  // As Sent, and forgets them.
  std::vector<SentMsg> Take();
  void Clear() { Take(); }

 private:
  CSentRecorder(const CSentRecorder&) = delete;
  CSentRecorder& operator=(const CSentRecorder&) = delete;

  CMsgTransmit& m_transmit;
  CMutex m_mutex;
  std::vector<SentMsg> m_lSent SYSWATCH_GUARDED_BY(m_mutex);
};

// What GetMsgTransmitInstance() returns from now on (null: no transmitter).
// Initially the default transmitter. Returns the previous one.
IMsgTransmit* SetMsgTransmitInstance(IMsgTransmit* pTransmit);

}  // namespace hostsvc
