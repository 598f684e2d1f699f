// SIGINT and SIGTERM, taken by a thread of their own with sigwait, so that
// the program never stops in the middle of a call into the module: the
// first signal posts a stop event; later ones only say that stopping goes on.
#pragma once

#include <atomic>
#include <thread>

#include "syswatch-host/Events.h"

namespace host {

class CStopSignals {
 public:
  // Blocks the two signals in the calling thread and ignores SIGPIPE. Construct it before any
  // other thread starts, so that all of them inherit the blocked signals.
  explicit CStopSignals(CEventQueue& events);
  ~CStopSignals();

 private:
  CStopSignals(const CStopSignals&) = delete;
  CStopSignals& operator=(const CStopSignals&) = delete;
  void Run();

  CEventQueue& m_events;
  std::atomic<bool> m_bQuit{false};
  std::thread m_thread;
};

}  // namespace host
