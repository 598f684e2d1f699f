// The host's monitor: questions a module's CSysIntf face on behalf of host
// threads. The one instance is CSingleton<CMonitor>::m_pInstance.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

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
  std::mutex m_mutex;
  std::condition_variable m_idle;
  CSysIntf* m_pSysIntf = nullptr;  // guarded by m_mutex
  int m_nActive = 0;               // calls running on m_pSysIntf; m_mutex
};
