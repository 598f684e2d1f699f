#include "syswatch-host/run/LogRing.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "hostsvc/Log.h"
#include "syswatch-host/common/Console.h"

namespace swhost {

namespace {

// Queued, never waited for: the sink runs under the logger's lock, at times
// with the module's held.
void WriteLine(const std::string& strLine) { QueueStandard(2, strLine + '\n'); }

}  // namespace

CLogRing::CLogRing(size_t nKeep) : m_nKeep(nKeep) {
  // Called under the logger's lock, at times with the module's lock held:
  // it only formats and stores.
  hostsvc::SetLogSink([this](const hostsvc::LogRecord& record) { Add(record); });
}

CLogRing::~CLogRing() { hostsvc::SetLogSink(nullptr); }

void CLogRing::Add(const hostsvc::LogRecord& record) {
  std::string strLine = hostsvc::FormatLogLine(record);
  hostsvc::CMutexLock lock(&m_mutex);
  m_vecNew.push_back({Clock::now(), record.strText});
  if (m_vecNew.size() > m_nKeep) m_vecNew.erase(m_vecNew.begin());
  // The count is capped because older lines leave the deque: with m_nKeep 3, five hidden lines
  // count as 3, so Show starts at index 0 and its subtraction cannot wrap.
  if (m_bHidden)
    m_nHidden = std::min(m_nHidden + 1, m_nKeep);
  else
    WriteLine(strLine);
  m_dqLines.push_back(std::move(strLine));
  if (m_dqLines.size() > m_nKeep) m_dqLines.pop_front();
}

void CLogRing::Hide() {
  hostsvc::CMutexLock lock(&m_mutex);
  m_bHidden = true;
}

void CLogRing::Show() {
  hostsvc::CMutexLock lock(&m_mutex);
  for (size_t i = m_dqLines.size() - m_nHidden; i < m_dqLines.size(); ++i) WriteLine(m_dqLines[i]);
  m_nHidden = 0;
  m_bHidden = false;
}

std::vector<LoggedText> CLogRing::TakeNew() {
  hostsvc::CMutexLock lock(&m_mutex);
  return std::exchange(m_vecNew, {});
}

std::vector<std::string> CLogRing::Last(size_t nCount) {
  hostsvc::CMutexLock lock(&m_mutex);
  // Clamped so that asking for too many yields all: 2 lines and nCount 5 give nFrom 0.
  size_t nFrom = m_dqLines.size() - std::min(nCount, m_dqLines.size());
  return {m_dqLines.begin() + static_cast<std::ptrdiff_t>(nFrom), m_dqLines.end()};
}

}  // namespace swhost
