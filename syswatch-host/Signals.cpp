#include "syswatch-host/Signals.h"

#include <pthread.h>
#include <signal.h>

#include "syswatch-host/Console.h"

namespace host {

namespace {

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

CStopSignals::CStopSignals(CEventQueue& events) : m_events(events) {
  sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A reader that goes away (`| head`) must not end the program before it
  // has stopped the module; writes then just fail.
  signal(SIGPIPE, SIG_IGN);
  m_thread = std::thread(&CStopSignals::Run, this);
  // Named from here, so that it carries its name before the module starts.
  pthread_setname_np(m_thread.native_handle(), "Signals");
}

CStopSignals::~CStopSignals() {
  m_bQuit.store(true);
  pthread_kill(m_thread.native_handle(), SIGTERM);
  m_thread.join();
}

void CStopSignals::Run() {
  sigset_t set = StopSet();
  for (int nSeen = 0;;) {
    int nSignal = 0;
    if (sigwait(&set, &nSignal) != 0 || m_bQuit.load()) return;
    if (nSeen++ == 0)
      m_events.Post(Event::Kind::Stop);
    else
      Say("still stopping: waiting for the module's pass to end");
  }
}

}  // namespace host
