// Threads, mutexes and sleeping of the host's utility library
// (qel::CThreadUtil, CMutexUtil, CMutexLockUtil, CToolUtil). The throttle's
// CThreadUtil::SetSleepRatio and GetSleepThreadPid are in Throttle.cpp,
// beside the state they set.
#include <pthread.h>

#include "host/QelUtil.h"
#include "hostsvc/Env.h"
#include "hostsvc/KeptStatFiles.h"

namespace qel {

CThreadUtil::CThreadUtil() : m_thread(), m_bRunning(false) {}

CThreadUtil::~CThreadUtil() { waitForThreadFinish(); }

void* CThreadUtil::ThreadMain(void* pArg) {
  static_cast<CThreadUtil*>(pArg)->run();
  return nullptr;
}

bool CThreadUtil::startThread() {
  if (m_bRunning) return false;
  m_bRunning = pthread_create(&m_thread, nullptr, &ThreadMain, this) == 0;
  return m_bRunning;
}

bool CThreadUtil::IsThreadRunning() { return m_bRunning; }

bool CThreadUtil::waitForThreadFinish() {
  if (!m_bRunning) return false;
  pthread_join(m_thread, nullptr);
  m_bRunning = false;
  return true;
}

void CThreadUtil::SetThreadName(const std::string& strName) {
  pthread_setname_np(pthread_self(), strName.substr(0, 15).c_str());
}

CMutexUtil::CMutexUtil() { pthread_mutex_init(&m_mutex, nullptr); }
CMutexUtil::~CMutexUtil() { pthread_mutex_destroy(&m_mutex); }
void CMutexUtil::lock() { pthread_mutex_lock(&m_mutex); }
void CMutexUtil::unlock() { pthread_mutex_unlock(&m_mutex); }

CMutexLockUtil::CMutexLockUtil(CMutexUtil* pMutex) : m_pMutex(pMutex) { m_pMutex->lock(); }
CMutexLockUtil::~CMutexLockUtil() { m_pMutex->unlock(); }

// The kept stat files are checked for unread ones here too: a host whose
// module only sleeps (a calm process) reads none.
void CToolUtil::msleep(unsigned long nMs) {
  hostsvc::CKeptStatFiles::Instance().CloseUnread(hostsvc::CoarseNowMs());
  hostsvc::CurrentEnv().SleepMs(nMs);
}

}  // namespace qel
