// A reference transmitter that stands between the host and every handler a
// module registers, so that a test can see what the module asks of it, count
// what reaches the module, and tell whether anything still runs once the
// module claims to be stopped. It can also refuse every registration.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hostsvc/MsgTransmit.h"
#include "hostsvc/Mutex.h"

namespace testhost {

class CountingTransmit : public hostsvc::CMsgTransmit {
 public:
  using Request = std::pair<std::string, IProtocolHandler*>;

  // Installs itself as GetMsgTransmitInstance(); the destructor restores the
  // previous transmitter.
  CountingTransmit() : m_pPrev(hostsvc::SetMsgTransmitInstance(this)) {}
  ~CountingTransmit() override { hostsvc::SetMsgTransmitInstance(m_pPrev); }

  // Every later registration is refused.
  void Refuse() { m_bRefuse = true; }
  // From now on any delivery into a handler, or any message sent, is late.
  void MarkStopped() { m_bStopped = true; }

  bool RegisterProtocolHandler(const std::string& strType, IProtocolHandler* pHandler) override {
    hostsvc::CMutexLock lock(&m_mutex);
    m_lRegisterCalls.emplace_back(strType, pHandler);
    if (m_bRefuse) return false;
    std::unique_ptr<Proxy>& pProxy = m_mapProxies[pHandler];
    if (!pProxy) pProxy.reset(new Proxy(*this, pHandler));
    return CMsgTransmit::RegisterProtocolHandler(strType, pProxy.get());
  }

  bool UnRegisterProtocolHandler(const std::string& strType, IProtocolHandler* pHandler) override {
    Proxy* pProxy;
    {
      hostsvc::CMutexLock lock(&m_mutex);
      m_lUnRegisterCalls.emplace_back(strType, pHandler);
      auto it = m_mapProxies.find(pHandler);
      if (it == m_mapProxies.end()) return false;
      pProxy = it->second.get();
    }
    // Waits for the deliveries into the proxy to end before it goes.
    bool bOk = CMsgTransmit::UnRegisterProtocolHandler(strType, pProxy);
    hostsvc::CMutexLock lock(&m_mutex);
    m_mapProxies.erase(pHandler);
    return bOk;
  }

  bool TransmitMsg(const std::string& strType, const std::string& strBody,
                   const std::string& strDest, int nPriority, int nFlags) override {
    m_nLate += m_bStopped ? 1 : 0;
    ++m_nSent;
    return CMsgTransmit::TransmitMsg(strType, strBody, strDest, nPriority, nFlags);
  }

  // What each (un)registration asked for, in order.
  std::vector<Request> RegisterCalls() {
    hostsvc::CMutexLock lock(&m_mutex);
    return m_lRegisterCalls;
  }
  std::vector<Request> UnRegisterCalls() {
    hostsvc::CMutexLock lock(&m_mutex);
    return m_lUnRegisterCalls;
  }
  long Deliveries() const { return m_nDeliveries; }
  long Sent() const { return m_nSent; }
  // Deliveries begun or ended, and messages sent, after MarkStopped.
  long Late() const { return m_nLate; }

 private:
  class Proxy : public IProtocolHandler {
   public:
    Proxy(CountingTransmit& owner, IProtocolHandler* pHandler)
        : m_owner(owner), m_pHandler(pHandler) {}
    void handler(const std::string& strBody) override {
      m_owner.m_nLate += m_owner.m_bStopped ? 1 : 0;
      ++m_owner.m_nDeliveries;
      m_pHandler->handler(strBody);
      m_owner.m_nLate += m_owner.m_bStopped ? 1 : 0;
    }

   private:
    CountingTransmit& m_owner;
    IProtocolHandler* m_pHandler;
  };

  IMsgTransmit* m_pPrev;
  std::atomic<bool> m_bRefuse{false};
  std::atomic<bool> m_bStopped{false};
  std::atomic<long> m_nDeliveries{0}, m_nSent{0}, m_nLate{0};
  // Not held while the base transmitter waits for a delivery to end.
  hostsvc::CMutex m_mutex;
  std::map<IProtocolHandler*, std::unique_ptr<Proxy>> m_mapProxies SYSWATCH_GUARDED_BY(m_mutex);
  std::vector<Request> m_lRegisterCalls SYSWATCH_GUARDED_BY(m_mutex);
  std::vector<Request> m_lUnRegisterCalls SYSWATCH_GUARDED_BY(m_mutex);
};

}  // namespace testhost
