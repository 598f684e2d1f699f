// Threads, mutexes and sleeping of the host's utility library
// (qel::CThreadUtil, CMutexUtil, CMutexLockUtil, CToolUtil). The throttle's
// CThreadUtil::SetSleepRatio and GetSleepThreadPid are in Throttle.cpp,
// beside the state they set.
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "host/QelUtil.h"
#include "hostsvc/Env.h"
#include "hostsvc/KeptStatFiles.h"
#include "hostsvc/ModulePass.h"

namespace {

// The module's thread, known by the name it gives itself.
constexpr char kModuleThreadName[] = "SysWatch";
std::atomic<long> g_nSysWatchTid{0};
std::atomic<unsigned long> g_nModulePasses{0};
thread_local bool t_bSysWatch = false;

}  // namespace

namespace hostsvc {

long SysWatchThreadId() { return g_nSysWatchTid.load(); }

unsigned long ModulePasses() { return g_nModulePasses.load(); }

std::optional<double> SysWatchCpuSeconds() {
  unsigned long long nNs = 0;
  const long nTid = g_nSysWatchTid.load();
  if (nTid == 0 || !ThreadCpuNs(nTid, nNs)) return std::nullopt;
  return static_cast<double>(nNs) / 1e9;
}

bool ThreadCpuNs(long nTid, unsigned long long& nNs) {
  // The kernel's encoding of a per-thread scheduler clock, the complement of
  // the id shifted unsigned.
  constexpr unsigned int kPerThreadSched = 4 | 2;
  const auto nClock =
      static_cast<clockid_t>((~static_cast<unsigned int>(nTid) << 3) | kPerThreadSched);
  timespec ts;
  if (clock_gettime(nClock, &ts) != 0) return false;
  nNs = static_cast<unsigned long long>(ts.tv_sec) * 1000000000ULL +
        static_cast<unsigned long long>(ts.tv_nsec);
  return true;
}

}  // namespace hostsvc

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
  if (strName != kModuleThreadName) return;
  t_bSysWatch = true;
  g_nSysWatchTid.store(syscall(SYS_gettid));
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
  // Counted when the sleep is over: the pass has ended then.
  if (t_bSysWatch && nMs == hostsvc::kPassEndSleepMs) ++g_nModulePasses;
}

}  // namespace qel
