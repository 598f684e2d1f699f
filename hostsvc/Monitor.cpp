#include "host/Monitor.h"

#include "hostsvc/CallCount.h"
#include "hostsvc/Log.h"
#include "hostsvc/Mutex.h"

// The face and the calls through it. Queries run on any host thread; the
// face is replaced by the module's controlling thread.
class CMonitor::CState {
 public:
  // Returns the retired calls that the calling thread is itself inside of.
  int Replace(CSysIntf* pSysIntf) {
    hostsvc::CMutexLock lock(&m_mutex);
    m_pSysIntf = pSysIntf;
    m_calls.Retire(m_mutex);
    return m_calls.WaitRetired(m_mutex, m_idle);
  }

  bool Query(const std::function<void(CSysIntf&)>& fn) {
    CSysIntf* pSysIntf;
    unsigned long nGen;
    {
      hostsvc::CMutexLock lock(&m_mutex);
      pSysIntf = m_pSysIntf;
      if (!pSysIntf) return false;
      nGen = m_calls.Enter();
    }
    hostsvc::CCallExit exit(&m_mutex, &m_idle, &m_calls, nGen);
    fn(*pSysIntf);
    return true;
  }

 private:
  hostsvc::CMutex m_mutex;
  hostsvc::CCondVar m_idle;  // a call through a previous face ended
  CSysIntf* m_pSysIntf SYSWATCH_GUARDED_BY(m_mutex) = nullptr;
  hostsvc::CCallCount m_calls SYSWATCH_GUARDED_BY(m_mutex);  // calls through the faces
};

namespace {

// The host's one monitor, alive from load to exit.
CMonitor g_monitor;

}  // namespace

// A second monitor taking over the shared pointer would leave it null when
// destroyed, and the module would answer no one.
CMonitor::CMonitor() : m_pState(new CState) {
  if (!CSingleton<CMonitor>::m_pInstance) {
    CSingleton<CMonitor>::m_pInstance = this;
    return;
  }
  hostsvc::WarnHost(
      "CMonitor: the process has its monitor already "
      "(CSingleton<CMonitor>::m_pInstance); the module does not see this one");
}

CMonitor::~CMonitor() {
  if (CSingleton<CMonitor>::m_pInstance == this) CSingleton<CMonitor>::m_pInstance = nullptr;
}

void CMonitor::SetSysIntf(CSysIntf* pSysIntf) {
  if (m_pState->Replace(pSysIntf) != 0)
    hostsvc::WarnHost("CMonitor::SetSysIntf inside a query: returns while that query runs");
}

bool CMonitor::Query(const std::function<void(CSysIntf&)>& fn) { return m_pState->Query(fn); }
