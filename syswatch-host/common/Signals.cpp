#include "syswatch-host/common/Signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "syswatch-host/common/Console.h"

namespace swhost {

namespace {

bool Ignored(int nSignal) {
  struct sigaction action {};
  return sigaction(nSignal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
}

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked, an ignored signal would be taken all the same.
  if (!Ignored(SIGHUP)) sigaddset(&set, SIGHUP);
  return set;
}

// Ends the process as nSignal does by default, from the thread that took it.
[[noreturn]] void DieOf(int nSignal) {
  signal(nSignal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, nSignal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(nSignal);
  _exit(128 + nSignal);  // not reached: the signal ends the process
}

}  // namespace

CStopSignals::CStopSignals(CEventQueue& events, const std::string& strDoing,
                           std::function<void()> fnEnding)
    : m_events(events), m_strWhat(strDoing), m_set(StopSet()), m_fnEnding(std::move(fnEnding)) {
  pthread_sigmask(SIG_BLOCK, &m_set, nullptr);
  m_thread = std::thread(&CStopSignals::Run, this);
  // Named from here, so that it carries its name before the module starts.
  pthread_setname_np(m_thread.native_handle(), "Signals");
}

CStopSignals::~CStopSignals() {
  Quit();
  // Wakes the thread's sigwait, which takes the signal: it ends no thread.
  // NOLINTNEXTLINE(bugprone-bad-signal-to-kill-thread)
  pthread_kill(m_thread.native_handle(), SIGTERM);
  m_thread.join();
}

void CStopSignals::Quit() {
  hostsvc::CMutexLock lock(&m_mutex);
  m_bQuit = true;
}

void CStopSignals::EndAtOnce(const std::string& strDoing, std::function<void()> fnUndo) {
  hostsvc::CMutexLock lock(&m_mutex);
  m_bGently = false;
  m_strWhat = strDoing;
  m_fnUndo = std::move(fnUndo);
}

void CStopSignals::StopGently(const std::string& strAwaited) {
  hostsvc::CMutexLock lock(&m_mutex);
  m_bGently = true;
  m_fnUndo = nullptr;
  m_strWhat = strAwaited;
}

void CStopSignals::Run() {
  for (;;) {
    int nSignal = 0;
    if (sigwait(&m_set, &nSignal) != 0) return;
    {
      hostsvc::CMutexLock lock(&m_mutex);
      if (m_bQuit) return;
    }
    Take(nSignal);
  }
}

void CStopSignals::Take(int nSignal) {
  {
    hostsvc::CMutexLock lock(&m_mutex);
    if (!m_bGently) {
      // Under the lock, so that EndAtOnce cannot retire fnUndo meanwhile.
      if (m_fnUndo) m_fnUndo();
      SayLast("stopped while " + m_strWhat);
      if (m_fnEnding) m_fnEnding();
      DieOf(nSignal);
    }
    if (m_bPosted) {
      Say("still stopping: waiting for " + m_strWhat);
      return;
    }
    m_bPosted = true;
  }
  m_events.Post(Event::Kind::Stop);
}

}  // namespace swhost
