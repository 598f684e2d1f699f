#include "syswatch-host/Workload.h"

#include <string>

#include "host/QelUtil.h"

namespace host {

namespace {

// A busy thread works in slices as the throttled thread does, without the
// sleep ratio; in microseconds, so that a load under 10 % is not cut to 0 ms.
constexpr std::chrono::microseconds kSlice{10000};

}  // namespace

CWorkload::CWorkload(const WorkloadShape& shape)
    : m_shape(shape), m_throttled(shape.lThrottledLoad) {}

CWorkload::~CWorkload() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bStop = true;
  }
  m_wake.notify_all();
  for (std::thread& thread : m_lThreads) thread.join();
  m_throttled.Stop();
}

void CWorkload::Start() {
  m_throttled.Start();
  for (unsigned int i = 1; i <= m_shape.nBusyThreads; ++i)
    m_lThreads.emplace_back(&CWorkload::Busy, this, i);
  for (unsigned int i = 1; i <= m_shape.nIdleThreads; ++i)
    m_lThreads.emplace_back(&CWorkload::Idle, this, i);
  // Whoever looks at the process from now on sees every thread by its name.
  std::unique_lock<std::mutex> lock(m_mutex);
  m_wake.wait(lock, [this] { return m_nNamed == m_lThreads.size(); });
}

void CWorkload::Name(const std::string& strName) {
  qel::CThreadUtil::SetThreadName(strName);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_nNamed;
  }
  m_wake.notify_all();
}

bool CWorkload::SleepFor(std::chrono::steady_clock::duration span) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return !m_wake.wait_for(lock, span, [this] { return m_bStop; });
}

void CWorkload::Idle(unsigned int nIndex) {
  Name("Idle-" + std::to_string(nIndex));
  std::unique_lock<std::mutex> lock(m_mutex);
  m_wake.wait(lock, [this] { return m_bStop; });
}

void CWorkload::Busy(unsigned int nIndex) {
  Name("Busy-" + std::to_string(nIndex));
  using Clock = std::chrono::steady_clock;
  const auto busy = kSlice * m_shape.nBusyLoad / 100;
  for (;;) {
    const Clock::time_point sliceStart = Clock::now();
    while (Clock::now() - sliceStart < busy) {
    }
    if (!SleepFor(kSlice - busy)) return;
  }
}

}  // namespace host
