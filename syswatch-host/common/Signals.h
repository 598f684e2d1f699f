// SIGINT, SIGTERM and SIGHUP, taken by a thread of their own with sigwait, so that the program
// never stops in the middle of a call into the module. While nothing needs undoing (before the
// module starts, after it has stopped) a stop signal ends the program at once, and the line that
// says so is the last it writes; while the module runs the first one posts a stop event and later
// ones only say what stopping waits for. SIGHUP is left alone when it is ignored from the start
// (nohup).
#pragma once

#include <signal.h>

#include <functional>
#include <string>
#include <thread>

#include "hostsvc/Mutex.h"
#include "syswatch-host/common/Events.h"

namespace swhost {

class CStopSignals {
 public:
  // Blocks the signals in the calling thread and starts the thread that
  // takes them, in the first mode: EndAtOnce(strDoing). Construct it before
  // any other thread starts, so that all of them inherit the blocked
  // signals. Throws std::system_error when the thread cannot be created.
  // fnEnding, when given, is called on the signal thread once the last line
  // is said, just before the program ends: a test's seam.
  CStopSignals(CEventQueue& events, const std::string& strDoing,
               std::function<void()> fnEnding = {});
  ~CStopSignals();

  // From now on a stop signal says "stopped while <strDoing>" (SayLast) and
  // ends the program as that signal does by default, having first called
  // fnUndo (from the signal thread) when given. Once this returns, the
  // previous fnUndo is no longer called.
  void EndAtOnce(const std::string& strDoing, std::function<void()> fnUndo = {});
  // From now on the first stop signal posts a stop event; later ones say
  // "still stopping: waiting for <strAwaited>".
  void StopGently(const std::string& strAwaited);

 private:
  CStopSignals(const CStopSignals&) = delete;
  CStopSignals& operator=(const CStopSignals&) = delete;
  void Run();
  void Take(int nSignal);
  // Tells Run to return at its next signal. Out of the destructor, so that
  // clang's analysis, which skips destructors, checks its lock.
  void Quit();

  CEventQueue& m_events;
  hostsvc::CMutex m_mutex;  // released before m_events is posted to
  bool m_bQuit SYSWATCH_GUARDED_BY(m_mutex) = false;
  bool m_bGently SYSWATCH_GUARDED_BY(m_mutex) = false;
  bool m_bPosted SYSWATCH_GUARDED_BY(m_mutex) = false;  // a stop event was posted
  std::string m_strWhat SYSWATCH_GUARDED_BY(m_mutex);   // what is done or awaited
  std::function<void()> m_fnUndo SYSWATCH_GUARDED_BY(m_mutex);
  const sigset_t m_set;
  const std::function<void()> m_fnEnding;
  std::thread m_thread;
};

}  // namespace swhost
