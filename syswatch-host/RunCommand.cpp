#include "syswatch-host/RunCommand.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "hostsvc/MsgTransmit.h"
#include "hostsvc/Throttle.h"
#include "syswatch-host/Console.h"
#include "syswatch-host/CursesView.h"
#include "syswatch-host/Events.h"
#include "syswatch-host/LogRing.h"
#include "syswatch-host/Meter.h"
#include "syswatch-host/ModuleLoader.h"
#include "syswatch-host/PassCounter.h"
#include "syswatch-host/PlainView.h"
#include "syswatch-host/Plot.h"
#include "syswatch-host/RatioHistory.h"
#include "syswatch-host/Sampler.h"
#include "syswatch-host/SentMessages.h"
#include "syswatch-host/Schedule.h"
#include "syswatch-host/Signals.h"
#include "syswatch-host/Trace.h"
#include "syswatch-host/Workload.h"

namespace host {

namespace {

constexpr size_t kLogLinesKept = 200;
constexpr std::chrono::seconds kTick{1};

bool HasStop(const std::vector<Event>& lEvents) {
  for (const Event& event : lEvents)
    if (event.eKind == Event::Kind::Stop) return true;
  return false;
}

// Whether a file can be written at strPath, found without creating it or
// changing one there: a run that fails later leaves no empty file behind.
bool CanWrite(const std::string& strPath, std::string& strReason) {
  int nFd = open(strPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (nFd >= 0) return close(nFd) == 0;
  if (errno == ENOENT) {
    size_t nSlash = strPath.rfind('/');
    std::string strDir = nSlash == std::string::npos ? "." : strPath.substr(0, nSlash + 1);
    if (access(strDir.c_str(), W_OK | X_OK) == 0) return true;
  }
  strReason = strerror(errno);
  return false;
}

// The files named on the command line, checked before the run so that a
// long run does not end in a file that cannot be written.
bool OpenOutputs(const Options& opts, CTraceFile& trace) {
  std::string strReason;
  if (!opts.strTrace.empty() && !trace.Open(opts.strTrace, strReason)) {
    Say("cannot write trace '" + opts.strTrace + "': " + strReason);
    return false;
  }
  if (opts.strPlot.empty() || CanWrite(opts.strPlot, strReason)) return true;
  Say("cannot write plot '" + opts.strPlot + "': " + strReason);
  return false;
}

// The live view when standard input and output are a terminal (keys come
// from the one, the screen goes to the other), else plain lines. The log
// stays off the screen while the live view owns it.
std::unique_ptr<IView> OpenView(const Options& opts, CLogRing& log) {
  if (!opts.bNoView && isatty(STDIN_FILENO) && isatty(STDOUT_FILENO)) {
    if (std::unique_ptr<CCursesView> pView = CCursesView::Open()) {
      log.Hide();
      return pView;
    }
    Say("this terminal cannot show the live view; plain lines instead");
  }
  return std::make_unique<CPlainView>();
}

// One second of the run: what is measured, shown and traced.
class CWatch {
 public:
  CWatch(CMeter& meter, CSampler& sampler, CLogRing& log, CRatioHistory& ratios,
         CTraceFile& trace)
      : m_meter(meter), m_sampler(sampler), m_log(log), m_ratios(ratios), m_trace(trace) {}

  // Shows and traces a second until a stop event, the duration's end (its
  // last second may be a part of one, so that every such run has a row) or
  // a trace that cannot be written.
  void UntilStop(IView& view, CEventQueue& events, const std::optional<double>& dDuration,
                 Clock::time_point start) {
    std::optional<Clock::time_point> deadline;
    if (dDuration)
      deadline = start + std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double>(*dDuration));
    Clock::time_point next = start + kTick;
    for (;;) {
      Clock::time_point wake = deadline ? std::min(next, *deadline) : next;
      std::vector<Event> lEvents = view.WaitUntil(events, wake);
      m_ratios.Add(lEvents);
      if (HasStop(lEvents)) return;
      const Clock::time_point now = Clock::now();
      const bool bEnd = deadline && now >= *deadline;
      if (now >= next || bEnd) {
        view.Show(Second(dDuration));
        next += kTick;
      }
      if (bEnd || !m_strTraceError.empty()) return;
    }
  }

  const MeterReading& Last() const { return m_last; }
  const std::vector<TraceRow>& Rows() const { return m_lRows; }
  // Why the trace could not be written; empty while it could.
  const std::string& TraceError() const { return m_strTraceError; }

 private:
  ViewInput Second(const std::optional<double>& dDuration) {
    ViewInput input;
    input.meter = m_last = m_meter.Read();
    input.dDuration = dDuration;
    input.nRatio = m_ratios.Current();
    input.lastChange = m_ratios.LastChange();
    input.sampler = m_sampler.State();
    input.now = Clock::now();
    input.lLogLines = m_log.Last(kLogLinesKept);
    m_lRows.push_back(MakeTraceRow(input.meter, input.nRatio, input.sampler));
    m_trace.Write(m_lRows.back(), m_strTraceError);
    return input;
  }

  CMeter& m_meter;
  CSampler& m_sampler;
  CLogRing& m_log;
  CRatioHistory& m_ratios;
  CTraceFile& m_trace;
  MeterReading m_last;
  std::vector<TraceRow> m_lRows;
  std::string m_strTraceError;
};

// The module's thread report through the transmitter: one line of JSON.
void PrintThreadReport(CSentMessages& sent) {
  hostsvc::DefaultMsgTransmit().DeliverMsg("T_MSG_SYS_INFO", "{\"op\":\"thread_info\"}");
  for (const hostsvc::SentMsg& msg : sent.Take()) {
    if (msg.strType != "T_MSG_SYS_INFO_RSP") continue;
    std::string strLine = msg.strBody + '\n';
    fwrite(strLine.data(), 1, strLine.size(), stdout);
  }
  fflush(stdout);
}

// The thread report while the module still answers, then its stop, which
// waits for its pass to end.
void StopModule(CSampler& sampler, CSentMessages& sent, CLoadedModule& module) {
  Say("stopping the module: its thread report, then its pass ends (up to about 5 s)");
  sampler.RequestStop();
  PrintThreadReport(sent);
  module.Stop();
  sampler.Join();
}

bool Plot(const Options& opts, const std::vector<TraceRow>& lRows) {
  if (opts.strPlot.empty()) return true;
  std::string strReason;
  if (DrawPlot(lRows, opts.strPlot, strReason)) return true;
  Say("cannot draw plot '" + opts.strPlot + "': " + strReason);
  return false;
}

}  // namespace

int RunCommand(const Options& opts) {
  CEventQueue events;
  CStopSignals signals(events);
  CTraceFile trace;
  if (!OpenOutputs(opts, trace)) return kExitFailed;
  // The module's thread sleeps and logs through these until it has stopped.
  CPassCounter passes;
  CLogRing log(kLogLinesKept);
  CLoadedModule module;
  if (!LoadModule(opts.strModule, module)) return kExitFailed;
  CWorkload workload({opts.nIdleThreads, opts.nBusyThreads, opts.nBusyLoad, opts.lThrottledLoad});
  workload.Start();
  // Called with the module's lock held: only queue.
  hostsvc::SetSleepRatioListener(
      [&events](unsigned int nRatio) { events.Post(Event::Kind::SleepRatio, nRatio); });
  CSentMessages sent;
  const Clock::time_point start = Clock::now();
  if (!module.Start()) {
    Say("the module did not start");
    module.Stop();
    hostsvc::SetSleepRatioListener(nullptr);
    return kExitFailed;
  }
  Say("module started; throttled thread " + std::to_string(workload.ThrottledTid()) + " at " +
      DescribeSchedule(opts.lThrottledLoad) + " demand; " + std::to_string(opts.nBusyThreads) +
      " busy, " + std::to_string(opts.nIdleThreads) + " idle threads; Ctrl-C to stop");
  CSampler sampler;
  sampler.Start();
  CMeter meter(workload, passes, start);
  CRatioHistory ratios(start, hostsvc::SleepRatio());
  CWatch watch(meter, sampler, log, ratios, trace);
  {
    std::unique_ptr<IView> pView = OpenView(opts, log);
    watch.UntilStop(*pView, events, opts.dDuration, start);
  }
  const bool bTraced = watch.TraceError().empty();
  if (!bTraced) Say("cannot write trace '" + opts.strTrace + "': " + watch.TraceError());
  log.Show();
  StopModule(sampler, sent, module);
  hostsvc::SetSleepRatioListener(nullptr);
  Say("SysWatch thread: " + WatcherCost(watch.Last()));
  // A run cut short by its trace draws no plot.
  return bTraced && Plot(opts, watch.Rows()) ? kExitOk : kExitFailed;
}

}  // namespace host
