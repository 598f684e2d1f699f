// The host logger's sink while `run` runs: keeps the last lines for the
// view and, unless the view owns the screen, writes each line to standard
// error as the default sink does.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "hostsvc/Log.h"
#include "hostsvc/Mutex.h"
#include "syswatch-host/common/Events.h"

namespace swhost {

// What the module logged, and when it came.
struct LoggedText {
  Clock::time_point at;
  std::string strText;
};

class CLogRing {
 public:
  explicit CLogRing(size_t nKeep);  // installs itself as the sink
  ~CLogRing();                      // restores standard error

  // While hidden, lines are only kept (standard error would break the screen).
  void Hide();
  // Writes the kept lines that arrived while hidden to standard error, and
  // from now on every new line.
  void Show();
  // The last nCount lines, oldest first.
  std::vector<std::string> Last(size_t nCount);
  // What was logged since the last call, oldest first (at most the last
  // nKeep of it).
  std::vector<LoggedText> TakeNew();

 private:
  CLogRing(const CLogRing&) = delete;
  CLogRing& operator=(const CLogRing&) = delete;
  void Add(const hostsvc::LogRecord& record);

  const size_t m_nKeep;
  // Taken by the sink under the logger's lock, at times with the module's
  // lock held: comes last, and nothing holding it calls out but to queue a
  // line for standard error (QueueStandard), which never waits.
  hostsvc::CMutex m_mutex;
  std::deque<std::string> m_dqLines SYSWATCH_GUARDED_BY(m_mutex);
  size_t m_nHidden SYSWATCH_GUARDED_BY(m_mutex) = 0;  // the last lines not written
  bool m_bHidden SYSWATCH_GUARDED_BY(m_mutex) = false;
  std::vector<LoggedText> m_vecNew SYSWATCH_GUARDED_BY(m_mutex);
};

}  // namespace swhost
