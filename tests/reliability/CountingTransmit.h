// A reference transmitter that stands between the host and every handler a
// module registers, so that a test can count what reaches the module and tell
// whether anything still runs once the module claims to be stopped.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "hostsvc/MsgTransmit.h"

namespace reliability {

class CountingTransmit : public hostsvc::CMsgTransmit {
 public:
  // Installs itself as GetMsgTransmitInstance(); the destructor restores the
  // previous transmitter.
  CountingTransmit() : m_pPrev(hostsvc::SetMsgTransmitInstance(this)) {}
  ~CountingTransmit() override { hostsvc::SetMsgTransmitInstance(m_pPrev); }

  // Every later registration is refused.
  void Refuse() { m_bRefuse = true; }
  // From now on any delivery into a handler, or any message sent, is late.
  void MarkStopped() { m_bStopped = true; }

  bool RegisterProtocolHandler(const std::string& strType, IProtocolHandler* pHandler) override {
    ++m_nRegisterCalls;
    if (m_bRefuse) return false;
    std::lock_guard<std::mutex> lock(m_proxyMutex);
    std::unique_ptr<Proxy>& pProxy = m_mapProxies[pHandler];
    if (!pProxy) pProxy.reset(new Proxy(*this, pHandler));
    return CMsgTransmit::RegisterProtocolHandler(strType, pProxy.get());
  }

  bool UnRegisterProtocolHandler(const std::string& strType, IProtocolHandler* pHandler) override {
    ++m_nUnRegisterCalls;
    Proxy* pProxy;
    {
      std::lock_guard<std::mutex> lock(m_proxyMutex);
      auto it = m_mapProxies.find(pHandler);
      if (it == m_mapProxies.end()) return false;
      pProxy = it->second.get();
    }
    // Waits for the deliveries into the proxy to end before it goes.
    bool bOk = CMsgTransmit::UnRegisterProtocolHandler(strType, pProxy);
    std::lock_guard<std::mutex> lock(m_proxyMutex);
    m_mapProxies.erase(pHandler);
    return bOk;
  }

  bool TransmitMsg(const std::string& strType, const std::string& strBody,
                   const std::string& strDest, int nPriority, int nFlags) override {
    m_nLate += m_bStopped ? 1 : 0;
    ++m_nSent;
    return CMsgTransmit::TransmitMsg(strType, strBody, strDest, nPriority, nFlags);
  }

  long RegisterCalls() const { return m_nRegisterCalls; }
  long UnRegisterCalls() const { return m_nUnRegisterCalls; }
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
  std::atomic<long> m_nRegisterCalls{0}, m_nUnRegisterCalls{0};
  std::atomic<long> m_nDeliveries{0}, m_nSent{0}, m_nLate{0};
  std::mutex m_proxyMutex;
  std::map<IProtocolHandler*, std::unique_ptr<Proxy>> m_mapProxies;  // guarded by m_proxyMutex
};

}  // namespace reliability
