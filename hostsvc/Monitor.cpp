#include "host/Monitor.h"

#include "hostsvc/CallExit.h"

namespace {

// The host's one monitor, alive from load to exit.
CMonitor g_monitor;

}  // namespace

CMonitor::CMonitor() { CSingleton<CMonitor>::m_pInstance = this; }

CMonitor::~CMonitor() {
  if (CSingleton<CMonitor>::m_pInstance == this) CSingleton<CMonitor>::m_pInstance = nullptr;
}

void CMonitor::SetSysIntf(CSysIntf* pSysIntf) {
  hostsvc::CMutexLock lock(&m_mutex);
  // No new call starts on the old face while the running ones drain.
  m_pSysIntf = nullptr;
  while (m_nActive != 0) m_idle.Wait(m_mutex);
  m_pSysIntf = pSysIntf;
}

bool CMonitor::Query(const std::function<void(CSysIntf&)>& fn) {
  CSysIntf* pSysIntf;
  {
    hostsvc::CMutexLock lock(&m_mutex);
    pSysIntf = m_pSysIntf;
    if (!pSysIntf) return false;
    ++m_nActive;
  }
  hostsvc::CCallExit exit(&m_mutex, &m_idle, &m_nActive);
  fn(*pSysIntf);
  return true;
}
