// The reference message transmitter.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <string>

#include "host/MsgTransmit.h"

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

  std::mutex m_mutex;
  std::condition_variable m_idle;   // a count below reached 0
  std::list<Registration> m_lRegs;  // guarded by m_mutex; nodes stay put
  Listener m_listener;              // guarded by m_mutex
  int m_nListenerCalls = 0;         // calls of a listener running; m_mutex
};

// The process's reference transmitter.
CMsgTransmit& DefaultMsgTransmit();
// What GetMsgTransmitInstance() returns from now on (null: no transmitter).
// Initially the default transmitter. Returns the previous one.
IMsgTransmit* SetMsgTransmitInstance(IMsgTransmit* pTransmit);

}  // namespace hostsvc
