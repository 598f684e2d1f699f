#include "syswatch-host/run/Workload.h"

#include <string>

#include "host/QelUtil.h"

namespace swhost {

namespace {

// A busy thread works in slices as the throttled thread does, without the
// sleep ratio; in microseconds, so that a load under 10 % is not cut to 0 ms.
constexpr std::chrono::microseconds kSlice{10000};

}  // namespace

CWorkload::CWorkload(const WorkloadShape& shape)
    : m_shape(shape), m_throttled(shape.vecThrottledLoad) {}

CWorkload::~CWorkload() {
  m_stop.Stop();
  for (std::thread& thread : m_vecThreads) thread.join();
  m_throttled.Stop();
}

void CWorkload::Start() {
  m_throttled.Start();
  for (unsigned int i = 1; i <= m_shape.nBusyThreads; ++i)
    m_vecThreads.emplace_back(&CWorkload::Busy, this, i);
  for (unsigned int i = 1; i <= m_shape.nIdleThreads; ++i)
    m_vecThreads.emplace_back(&CWorkload::Idle, this, i);
  // Whoever looks at the process from now on sees every thread by its name.
  hostsvc::CMutexLock lock(&m_mutex);
  while (m_nNamed < m_vecThreads.size()) m_named.Wait(m_mutex);
}

void CWorkload::Name(const std::string& strName) {
  qel::CThreadUtil::SetThreadName(strName);
  {
    hostsvc::CMutexLock lock(&m_mutex);
    ++m_nNamed;
  }
  m_named.SignalAll();
}

void CWorkload::Idle(unsigned int nIndex) {
  Name("Idle-" + std::to_string(nIndex));
  m_stop.Wait();
}

void CWorkload::Busy(unsigned int nIndex) {
  Name("Busy-" + std::to_string(nIndex));
  while (m_stop.SleepFor(hostsvc::WorkSlice(kSlice, m_shape.nBusyLoad))) {
  }
}

}  // namespace swhost
