#include "syswatch-host/run/Workload.h"

#include <deque>
#include <string>
#include <system_error>

#include "host/QelUtil.h"

namespace swhost {

namespace {

// A busy thread works in slices as the throttled thread does, without the
// sleep ratio; in microseconds, so that a load under 10 % is not cut to 0 ms.
constexpr std::chrono::microseconds kSlice{10000};

}  // namespace

CWorkload::CWorkload(const WorkloadShape& shape, const ChurnShape& churn)
    : m_shape(shape), m_churn(churn), m_throttled(shape.vecThrottledLoad) {}

CWorkload::~CWorkload() {
  m_stop.Stop();
  for (std::thread& thread : m_vecThreads) thread.join();
  m_throttled.Stop();
}

void CWorkload::Start() {
  // Thread ids ascend in the order the threads start.
  auto startIdle = [this] {
    for (unsigned int i = 1; i <= m_shape.nIdleThreads; ++i)
      m_vecThreads.emplace_back(&CWorkload::Idle, this, i);
  };
  if (m_shape.bIdleFirst)
    startIdle();
  else
    m_throttled.Start();
  for (unsigned int i = 1; i <= m_shape.nBusyThreads; ++i)
    m_vecThreads.emplace_back(&CWorkload::Busy, this, i);
  if (m_shape.bIdleFirst)
    m_throttled.Start();
  else
    startIdle();
  // Whoever looks at the process from now on sees every thread by its name.
  hostsvc::CMutexLock lock(&m_mutex);
  while (m_nNamed < m_vecThreads.size()) m_named.Wait(m_mutex);
  // The churn's draws count from the schedule's start, as simulate's do.
  m_start = std::chrono::steady_clock::now();
}

void CWorkload::StartChurn() {
  if (m_churn.dPerMinute > 0) m_vecThreads.emplace_back(&CWorkload::Churner, this);
}

uint64_t CWorkload::ChurnRefused(std::string& strReason) {
  hostsvc::CMutexLock lock(&m_mutex);
  strReason = m_strChurnRefusal;
  return m_nChurnRefused;
}

void CWorkload::Refused(const std::string& strReason) {
  hostsvc::CMutexLock lock(&m_mutex);
  if (m_nChurnRefused++ == 0) m_strChurnRefusal = strReason;
}

void CWorkload::Churner() {
  const std::chrono::steady_clock::time_point start = m_start;
  qel::CThreadUtil::SetThreadName("Churner");
  CChurnDraws draws(m_churn);
  struct Alive {
    std::chrono::steady_clock::time_point end;
    std::thread thread;
  };
  std::deque<Alive> dqAlive;  // in the order they started
  for (;;) {
    const auto startAt = start + std::chrono::microseconds(draws.NextStartUs());
    if (!m_stop.SleepFor(startAt - std::chrono::steady_clock::now())) break;
    const auto end = start + std::chrono::microseconds(draws.TakeEndUs());
    // Those whose end has come have ended, or are about to.
    for (auto it = dqAlive.begin(); it != dqAlive.end();) {
      if (it->end > startAt) {
        ++it;
        continue;
      }
      it->thread.join();
      it = dqAlive.erase(it);
    }
    if (dqAlive.size() >= CChurnDraws::kMaxAlive) continue;
    try {
      dqAlive.push_back({end, std::thread([this, end] {
                           qel::CThreadUtil::SetThreadName("Churn");
                           m_stop.SleepFor(end - std::chrono::steady_clock::now());
                         })});
    } catch (const std::system_error& e) {
      Refused(e.code().message());
    }
  }
  for (Alive& alive : dqAlive) alive.thread.join();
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
