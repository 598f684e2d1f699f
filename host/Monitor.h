// The host's monitor: questions a module's CSysIntf face on behalf of host
// threads. The one instance is CSingleton<CMonitor>::m_pInstance.
#pragma once

#include <functional>

#include "host/Mutex.h"
#include "module/Singleton.h"
#include "module/SysIntf.h"

class CMonitor : public CSingleton<CMonitor> {
 public:
  // Records itself as CSingleton<CMonitor>::m_pInstance.
  CMonitor();
  ~CMonitor() override;

  // Hands over a face (null withdraws it). Returns only when no call through
  // the previous face is running; none follows.
  void SetSysIntf(CSysIntf* pSysIntf);

  // Runs fn on the current face, from any thread. False, without calling fn,
  // when no face is set.
  bool Query(const std::function<void(CSysIntf&)>& fn);

 private:
  hostsvc::CMutex m_mutex;
  hostsvc::CCondVar m_idle;  // m_nActive reached 0
  CSysIntf* m_pSysIntf SYSWATCH_GUARDED_BY(m_mutex) = nullptr;
  int m_nActive SYSWATCH_GUARDED_BY(m_mutex) = 0;  // calls running on m_pSysIntf
};
