#include "syswatch-host/run/RunCommand.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "hostsvc/ErrnoText.h"
#include "hostsvc/MsgTransmit.h"
#include "hostsvc/Throttle.h"
#include "reading/MonitorQuery.h"
#include "reading/Poller.h"
#include "syswatch-host/common/Console.h"
#include "syswatch-host/common/Events.h"
#include "syswatch-host/common/MetricsOutput.h"
#include "syswatch-host/common/ModuleLoader.h"
#include "syswatch-host/common/Options.h"
#include "syswatch-host/common/Output.h"
#include "syswatch-host/common/OutputChecks.h"
#include "syswatch-host/common/Plot.h"
#include "syswatch-host/common/RatioHistory.h"
#include "syswatch-host/common/Schedule.h"
#include "syswatch-host/common/Signals.h"
#include "syswatch-host/common/ThreadReport.h"
#include "syswatch-host/common/Trace.h"
#include "syswatch-host/run/CursesView.h"
#include "syswatch-host/run/HotThreads.h"
#include "syswatch-host/run/LogRing.h"
#include "syswatch-host/run/Meter.h"
#include "syswatch-host/run/PassCounter.h"
#include "syswatch-host/run/View.h"
#include "syswatch-host/run/Workload.h"

namespace swhost {

namespace {

// Lines that arrive while the live view owns the screen are written when it
// ends: the last this many of them.
constexpr size_t kLogLinesKept = 200;
constexpr std::chrono::seconds kShownEvery{1};  // the view, the rows and the outputs

bool HasStop(const std::vector<Event>& vecEvents) {
  for (const Event& event : vecEvents)
    if (event.eKind == Event::Kind::Stop) return true;
  return false;
}

// One plain line a second on standard output: no screen control codes.
class CPlainView : public IView {
 public:
  std::vector<Event> WaitUntil(CEventQueue& events, Clock::time_point deadline) override {
    return events.WaitUntil(deadline);
  }
  void Show(const ViewInput& input) override { PrintOut(PlainLine(input) + '\n'); }
};

// The live view when standard input and output are a terminal (keys come
// from the one, the screen goes to the other) and the trace's rows go to no
// terminal through standard output or error, else plain lines. The log
// stays off the screen while the live view owns it.
std::unique_ptr<IView> OpenView(const Options& opts, const CTraceFile& trace, CLogRing& log,
                                CEventQueue& events) {
  if (!opts.bNoView && isatty(STDIN_FILENO) && isatty(STDOUT_FILENO) &&
      !(trace.StandardStream() && isatty(trace.StandardStream()))) {
    if (std::unique_ptr<CCursesView> pView = CCursesView::Open(events)) {
      log.Hide();
      return pView;
    }
    Say("this terminal cannot show the live view; plain lines instead");
  }
  return std::make_unique<CPlainView>();
}

// One second of the run: what is measured, shown and handed to the outputs.
class CWatch {
 public:
  CWatch(CMeter& meter, swread::CTablePoller& poller, CHotThreads& hot, CLogRing& log,
         CRatioHistory& ratios, COutputs& outputs, Clock::time_point start)
      : m_meter(meter),
        m_poller(poller),
        m_hot(hot),
        m_log(log),
        m_ratios(ratios),
        m_outputs(outputs),
        m_start(start) {}

  // Shows and traces a second until a stop event, the duration's end (its
  // last second may be a part of one, so that every such run has a row) or
  // a row that cannot be written. Seconds the program did not run (it was
  // suspended) get no row: the next row shows the gap.
  void UntilStop(IView& view, CEventQueue& events, const std::optional<double>& dDuration) {
    std::optional<Clock::time_point> deadline;
    if (dDuration)
      deadline = m_start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(*dDuration));
    Clock::time_point next = m_start + kShownEvery;
    for (;;) {
      Clock::time_point wake = deadline ? std::min(next, *deadline) : next;
      std::vector<Event> vecEvents = view.WaitUntil(events, wake);
      TakeAnswer();
      for (const RatioChange& change : m_ratios.Add(vecEvents))
        m_outputs.RatioChange(static_cast<uint64_t>(change.dAt * 1e6), change.nFrom, change.nTo);
      for (const LoggedText& logged : m_log.TakeNew())
        m_outputs.Notice(Us(logged.at), logged.strText);
      if (HasStop(vecEvents)) return;
      const Clock::time_point now = Clock::now();
      const bool bEnd = deadline && now >= *deadline;
      if (now >= next || bEnd) {
        view.Show(Second(dDuration));
        // After a gap the seconds count again from now.
        next = now < next + kShownEvery ? next + kShownEvery : now + kShownEvery;
      }
      if (bEnd || !m_outputs.WriteError().empty()) return;
    }
  }

  // Reads the meter once more, as the run stops: the thread's cost then.
  const MeterReading& AtStop() { return m_last = m_meter.Read(); }

 private:
  uint64_t Us(Clock::time_point at) const {
    return std::chrono::duration_cast<std::chrono::microseconds>(at - m_start).count();
  }

  // The poller's state, and its answer to the outputs when it is new: a row
  // is made from the answer the outputs were last handed.
  void TakeAnswer() {
    m_state = m_poller.State();
    if (m_state.answer && m_state.nAnswers != m_nHanded)
      m_outputs.Table(Us(m_state.answer->at), *m_state.answer);
    m_nHanded = m_state.nAnswers;
  }

  ViewInput Second(const std::optional<double>& dDuration) {
    ViewInput input;
    input.meter = m_last = m_meter.Read();
    input.dDuration = dDuration;
    input.nRatio = m_ratios.Current();
    input.lastChange = m_ratios.LastChange();
    input.poller = m_state;
    m_hot.Observe(input.poller.answer);
    input.hotFrames = m_hot.HotFrames();
    input.now = Clock::now();
    input.vecLogLines = m_log.Last(kLogLinesShown);
    m_outputs.Row(input.meter, input.nRatio);
    return input;
  }

  CMeter& m_meter;
  swread::CTablePoller& m_poller;
  CHotThreads& m_hot;
  CLogRing& m_log;
  CRatioHistory& m_ratios;
  COutputs& m_outputs;
  const Clock::time_point m_start;
  MeterReading m_last;
  PollerState m_state;          // as last taken
  std::uint64_t m_nHanded = 0;  // the answers the outputs were handed
};

// What the run came to: what the SysWatch thread cost, and the churning
// threads that the system would not start.
class CRunSummary : public IRunOutput {
 public:
  explicit CRunSummary(CWorkload& workload) : m_workload(workload) {}
  bool End(const RunEnd& end) override {
    Say("SysWatch thread: " + WatcherCost(end.meter));
    std::string strReason;
    if (const uint64_t nRefused = m_workload.ChurnRefused(strReason))
      Say("churn: " + std::to_string(nRefused) + " thread" + (nRefused == 1 ? "" : "s") +
          " not started (" + strReason + "); the run went on without them");
    return true;
  }

 private:
  CWorkload& m_workload;
};

// The thread report while the module still answers, then its stop, which
// waits for its pass to end.
void StopModule(swread::CTablePoller& poller, hostsvc::CSentRecorder& sent, CLoadedModule& module) {
  Say("stopping the module: its thread report, then its pass ends (up to about 5 s)");
  poller.RequestStop();
  PrintThreadReport(sent);
  module.Stop();
  poller.Join();
}

// Sleep ratio events for the run's main thread while it lives. The listener
// is called with the module's lock held: it only queues.
class CRatioEvents {
 public:
  explicit CRatioEvents(CEventQueue& events) {
    hostsvc::SetSleepRatioListener(
        [&events](unsigned int nRatio) { events.Post(Event::Kind::SleepRatio, nRatio); });
  }
  ~CRatioEvents() { hostsvc::SetSleepRatioListener(nullptr); }

 private:
  CRatioEvents(const CRatioEvents&) = delete;
  CRatioEvents& operator=(const CRatioEvents&) = delete;
};

}  // namespace

int RunCommand(const Options& opts) {
  CEventQueue events;
  CStopSignals signals(events, "checking the output files");
  if (!CheckOutputs(opts)) return kExitFailed;
  // Serves until the program ends, also once the module has stopped.
  std::unique_ptr<IMetricsOutput> pMetrics;
  if (!opts.strMetrics.empty() &&
      !((pMetrics = MakeMetricsOutput(MetricsKind::Endpoint)) && pMetrics->Open(opts)))
    return kExitFailed;
  // The module's thread sleeps and logs through these until it has stopped.
  CPassCounter passes;
  CLogRing log(kLogLinesKept);
  CLoadedModule module;
  signals.EndAtOnce("loading the module");
  if (!LoadModule(opts.strModule, module)) return kExitFailed;
  signals.EndAtOnce("starting the workload");
  CWorkload workload({opts.nIdleThreads, opts.nBusyThreads, opts.nBusyLoad, opts.vecThrottledLoad,
                      opts.bIdleFirst},
                     {opts.dChurnPerMinute, opts.dChurnLife, opts.nSeed});
  workload.Start();
  CTraceFile trace;
  CPlotOutput plot;
  if (!OpenOutputs(opts, trace, plot)) return kExitFailed;
  CHotThreads hot;
  if (!hot.Start(opts)) return kExitFailed;
  CRunSummary summary(workload);
  COutputs outputs;
  outputs.Add(trace);
  outputs.Add(plot, [&signals] { signals.EndAtOnce("drawing the plot"); });
  outputs.Add(summary);
  if (pMetrics) outputs.Add(*pMetrics);
  CRatioEvents ratioEvents(events);
  hostsvc::CSentRecorder sent;
  signals.StopGently("the module to start");
  const Clock::time_point start = Clock::now();
  if (!module.Start()) {
    Say("the module did not start");
    return kExitFailed;
  }
  signals.StopGently("the module's pass to end");
  Say("module started; throttled thread " + std::to_string(workload.ThrottledTid()) + " at " +
      DescribeSchedule(opts.vecThrottledLoad) + " demand; " + std::to_string(opts.nBusyThreads) +
      " busy, " + std::to_string(opts.nIdleThreads) + " idle threads; Ctrl-C to stop");
  swread::CTablePoller poller(swread::AskMonitor);
  poller.Start();
  workload.StartChurn();
  CMeter meter(workload, passes, start);
  CRatioHistory ratios(start, hostsvc::SleepRatio());
  CWatch watch(meter, poller, hot, log, ratios, outputs, start);
  {
    std::unique_ptr<IView> pView = OpenView(opts, trace, log, events);
    watch.UntilStop(*pView, events, opts.dDuration);
  }
  RunEnd end;
  end.meter = watch.AtStop();
  end.nElapsedUs = static_cast<uint64_t>(end.meter.dElapsed * 1e6);
  if (!outputs.WriteError().empty()) Say("cannot write " + outputs.WriteError());
  log.Show();
  if (!opts.strHotThreads.empty()) Say("sampling the busiest threads' stacks for a second");
  const bool bHotWritten = hot.Finish();
  StopModule(poller, sent, module);
  // A run cut short by a row that could not be written draws no plot.
  return outputs.End(end) && bHotWritten ? kExitOk : kExitFailed;
}

}  // namespace swhost
