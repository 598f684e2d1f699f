// The reference message transmitter.
#pragma once

#include <functional>
#include <list>
#include <string>
#include <vector>

#include "host/MsgTransmit.h"
#include "host/Mutex.h"

namespace hostsvc {

struct SentMsg {
  std::string strType;
  std::string strBody;
  std::string strDest;
  int nPriority;
  int nFlags;
};

// Delivers each message on the thread that calls DeliverMsg, to every
// handler registered for its type. Thread-safe. A handler must not
// unregister itself from inside its own delivery.
class CMsgTransmit : public IMsgTransmit {
 public:
  // Receives every TransmitMsg; its result is TransmitMsg's (false without a
  // listener). Called on the sending thread, with no lock of the transmitter
  // held.
  using Listener = std::function<bool(const SentMsg&)>;

  CMsgTransmit() = default;
  ~CMsgTransmit() override = default;

  // Returns when no call of the listener it replaces is running; so never
  // call it from inside a listener.
  void SetListener(Listener listener);

  // False when pHandler is null or already registered for strType.
  bool RegisterProtocolHandler(const std::string& strType,
                               IProtocolHandler* pHandler) override;
  bool UnRegisterProtocolHandler(const std::string& strType,
                                 IProtocolHandler* pHandler) override;
  bool DeliverMsg(const std::string& strType, const std::string& strBody) override;
  bool TransmitMsg(const std::string& strType, const std::string& strBody,
                   const std::string& strDest, int nPriority, int nFlags) override;

  // Handlers registered now, for all types.
  size_t RegisteredCount();

 private:
  struct Registration {
    std::string strType;
    IProtocolHandler* pHandler;
    int nActive;     // deliveries running now
    bool bWithdrawn;  // no new delivery starts
  };

  // Counts a delivery to a registration; null when none (or withdrawn).
  Registration* EnterDelivery(const std::string& strType, IProtocolHandler* pHandler);

  CMutex m_mutex;
  CCondVar m_idle;  // a count below reached 0
  std::list<Registration> m_lRegs SYSWATCH_GUARDED_BY(m_mutex);  // nodes stay put
  Listener m_listener SYSWATCH_GUARDED_BY(m_mutex);
  int m_nListenerCalls SYSWATCH_GUARDED_BY(m_mutex) = 0;  // calls of a listener running
};

// The process's reference transmitter.
CMsgTransmit& DefaultMsgTransmit();

// Records what is sent through a transmitter, from whichever thread sends
// it: from construction to destruction it is that transmitter's listener
// (and replaces any other).
class CSentRecorder {
 public:
  explicit CSentRecorder(CMsgTransmit& transmit = DefaultMsgTransmit());
  ~CSentRecorder();  // stops listening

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
