// The base of the transmitter's benchmarks: a copy of the reference
// transmitter's delivery and transmit as they were before replacements
// waited only for the calls of what they replaced (the parent of commit
// c6faa7f): a replacement waits for every running call, a delivery copies
// the list of its type's handlers, a transmit copies the listener. This is
// not the transmitter that the current one replaced (the parent of commit
// 7cce821, which also copied a shared pointer per handler and counted calls
// per generation), so the ratio to it is not a ratio to that one. Kept
// unchanged so that one run measures the two side by side. Not for use
// outside the benchmarks: it deadlocks where the current one does not.
#pragma once

#include <list>
#include <string>

#include "hostsvc/MsgTransmit.h"
#include "hostsvc/Mutex.h"

namespace bench {

class CWaitAllTransmit : public IMsgTransmit {
 public:
  CWaitAllTransmit() = default;

  // Returns when no call of the listener it replaces is running.
  void SetListener(hostsvc::CMsgTransmit::Listener listener);

  bool RegisterProtocolHandler(const std::string& strType, IProtocolHandler* pHandler) override;
  bool UnRegisterProtocolHandler(const std::string& strType, IProtocolHandler* pHandler) override;
  bool DeliverMsg(const std::string& strType, const std::string& strBody) override;
  bool TransmitMsg(const std::string& strType, const std::string& strBody,
                   const std::string& strDest, int nPriority, int nFlags) override;

 private:
  struct Registration {
    std::string strType;
    IProtocolHandler* pHandler;
    int nActive;      // deliveries running now
    bool bWithdrawn;  // no new delivery starts
  };

  // Counts a delivery to a registration; null when none (or withdrawn).
  Registration* EnterDelivery(const std::string& strType, IProtocolHandler* pHandler);

  hostsvc::CMutex m_mutex;
  hostsvc::CCondVar m_idle;                                      // a count below reached 0
  std::list<Registration> m_lRegs SYSWATCH_GUARDED_BY(m_mutex);  // nodes stay put
  hostsvc::CMsgTransmit::Listener m_listener SYSWATCH_GUARDED_BY(m_mutex);
  int m_nListenerCalls SYSWATCH_GUARDED_BY(m_mutex) = 0;  // calls of a listener running
};

}  // namespace bench
