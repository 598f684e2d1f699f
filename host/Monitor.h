// The host's monitor: questions a module's CSysIntf face on behalf of host
// threads. The one instance is CSingleton<CMonitor>::m_pInstance.
//
// Of this class the module calls SetSysIntf only, on that pointer; it needs
// neither the monitor's size nor its fields. The state behind the members is
// private to whoever defines them (libqelhost for the reference monitor, a
// host with a monitor of its own otherwise), behind m_pState.
#pragma once

#include <functional>
#include <memory>

#include "module/Singleton.h"
#include "module/SysIntf.h"

class CMonitor : public CSingleton<CMonitor> {
 public:
  // The first monitor made records itself as CSingleton<CMonitor>::m_pInstance
  // and is the one the module talks to. libqelhost makes it when it is
  // loaded: a host that links libqelhost uses that one and makes none. A
  // later one leaves the pointer as it is (the module never sees it) and
  // says so in the log.
  CMonitor();
  // Clears CSingleton<CMonitor>::m_pInstance when it is this one.
  ~CMonitor() override;

  // Hands over a face (null withdraws it). Returns once no call through a
  // previous face runs on another thread (calls through the new face do not
  // hold it up); none follows. Called from inside a query (a module stopping
  // there), it cannot wait for that query: it logs so and returns while the
  // caller is still inside it, its one call on the old face.
  void SetSysIntf(CSysIntf* pSysIntf);

  // Runs fn on the current face, from any thread. False, without calling fn,
  // when no face is set. No lock of the monitor is held while fn runs.
  bool Query(const std::function<void(CSysIntf&)>& fn);

 private:
  class CState;  // defined beside the members, with the lock that guards it

  CMonitor(const CMonitor&) = delete;
  CMonitor& operator=(const CMonitor&) = delete;
  const std::unique_ptr<CState> m_pState;
};
