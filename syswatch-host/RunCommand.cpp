#include "syswatch-host/RunCommand.h"

#include <cstdio>

#include "hostsvc/Throttle.h"
#include "syswatch-host/Console.h"
#include "syswatch-host/Events.h"
#include "syswatch-host/ModuleLoader.h"
#include "syswatch-host/Signals.h"

namespace host {

namespace {

// Prints a line on standard output for each sleep ratio that differs from
// the one before (the module sets it on every pass that regulates).
class CRatioLog {
 public:
  explicit CRatioLog(Clock::time_point start) : m_start(start) {}

  void Print(const std::vector<Event>& lEvents) {
    for (const Event& event : lEvents) {
      if (event.eKind != Event::Kind::SleepRatio || event.nRatio == m_nRatio) continue;
      double dElapsed = std::chrono::duration<double>(event.at - m_start).count();
      printf("%7.1f s  sleep ratio %u -> %u\n", dElapsed, m_nRatio, event.nRatio);
      fflush(stdout);
      m_nRatio = event.nRatio;
    }
  }

 private:
  const Clock::time_point m_start;
  unsigned int m_nRatio = hostsvc::SleepRatio();
};

bool HasStop(const std::vector<Event>& lEvents) {
  for (const Event& event : lEvents)
    if (event.eKind == Event::Kind::Stop) return true;
  return false;
}

void WatchUntilStop(CEventQueue& events, const std::optional<double>& dDuration,
                    CRatioLog& ratios, Clock::time_point start) {
  std::optional<Clock::time_point> deadline;
  if (dDuration)
    deadline = start + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(*dDuration));
  for (;;) {
    std::vector<Event> lEvents = events.WaitUntil(deadline);
    ratios.Print(lEvents);
    if (HasStop(lEvents) || (deadline && Clock::now() >= *deadline)) return;
  }
}

}  // namespace

int RunCommand(const Options& opts) {
  CEventQueue events;
  CStopSignals signals(events);
  CLoadedModule module;
  if (!LoadModule(opts.strModule, module)) return kExitFailed;
  hostsvc::CThrottledWorker worker({{opts.nThrottledLoad, 0}});
  worker.Start();
  // Called with the module's lock held: only queue.
  hostsvc::SetSleepRatioListener(
      [&events](unsigned int nRatio) { events.Post(Event::Kind::SleepRatio, nRatio); });
  const Clock::time_point start = Clock::now();
  CRatioLog ratios(start);
  int nStatus = kExitOk;
  if (module.Start()) {
    Say("module started; throttled thread " + std::to_string(worker.Tid()) + " at " +
        std::to_string(opts.nThrottledLoad) + " % demand; Ctrl-C to stop");
    WatchUntilStop(events, opts.dDuration, ratios, start);
  } else {
    Say("the module did not start");
    nStatus = kExitFailed;
  }
  Say("stopping the module (this can take up to one pass, about 5 s)");
  module.Stop();
  ratios.Print(events.Take());
  hostsvc::SetSleepRatioListener(nullptr);
  return nStatus;
}

}  // namespace host
