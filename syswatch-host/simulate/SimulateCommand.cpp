#include "syswatch-host/simulate/SimulateCommand.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "hostsvc/MsgTransmit.h"
#include "hostsvc/Throttle.h"
#include "syswatch-host/common/Console.h"
#include "syswatch-host/common/MetricsOutput.h"
#include "syswatch-host/common/ModuleLoader.h"
#include "syswatch-host/common/Options.h"
#include "syswatch-host/common/OutputChecks.h"
#include "syswatch-host/common/Schedule.h"
#include "syswatch-host/common/Signals.h"
#include "syswatch-host/common/ThreadReport.h"
#include "syswatch-host/simulate/Chances.h"
#include "syswatch-host/simulate/OpenMetricsBound.h"
#include "syswatch-host/simulate/Outcomes.h"
#include "syswatch-host/simulate/RunProcesses.h"
#include "syswatch-host/simulate/Simulation.h"

namespace swhost {

namespace {

constexpr double kDefaultSeconds = 600;

// The demand the options give, and the seconds to simulate; false, having
// said why, when the replay cannot be used. A replayed trace also tells
// what one of its busy passes cost.
bool ReadDemand(const Options& opts, std::unique_ptr<IDemand>& pDemand, double& dSeconds,
                ReplayInput& replay) {
  if (opts.strReplay.empty()) {
    pDemand = std::make_unique<CScheduleDemand>(opts.vecThrottledLoad);
    dSeconds = opts.dDuration.value_or(kDefaultSeconds);
    return true;
  }
  std::string strReason;
  if (!ReadReplay(opts.strReplay, kMaxSimulatedSeconds, replay, strReason)) {
    Say(strReason);
    return false;
  }
  dSeconds = opts.dDuration.value_or(static_cast<double>(replay.nEndUs) / 1e6);
  if (dSeconds <= 0) {
    Say("replay '" + opts.strReplay + "' ends at 0 s: give --duration");
    return false;
  }
  pDemand = std::make_unique<CReplayDemand>(std::move(replay.vecSteps));
  if (!opts.dReadCostUs && !replay.strNoPassCost.empty())
    Say("replay '" + opts.strReplay + "' " + replay.strNoPassCost + ": each read takes " +
        Decimal(kDefaultReadCostUs) + " microseconds (" + Decimal(kDefaultReadCpuUs) + " of CPU)");
  return true;
}

// What a read of a stat file takes: the option's, else what the replay's
// busy pass took over the two scans of every thread (its CPU time, and the
// clock's when the pass lasted clearly longer), else the default. Rounded to
// 0.1 microseconds, so that a trace replayed gives back the cost it was
// made with.
struct ReadCost {
  unsigned long nClockNs, nCpuNs;
};

unsigned long Ns(double dUs) { return static_cast<unsigned long>(std::llround(dUs * 10)) * 100; }

// What a busy pass's dPassMs makes a read of each thread's file, twice; at
// most kMaxReadCostUs, and bCut set when it was more.
unsigned long PerReadNs(double dPassMs, size_t nThreads, bool& bCut) {
  const double dUs = dPassMs * 1000 / (2.0 * static_cast<double>(nThreads));
  bCut = bCut || dUs > kMaxReadCostUs;
  return Ns(std::min(dUs, kMaxReadCostUs));
}

// Says so when the replay's passes give more than the most a read may take.
ReadCost ReadCostOf(const Options& opts, const ReplayInput& replay, size_t nThreads) {
  if (opts.dReadCostUs) return {Ns(*opts.dReadCostUs), Ns(*opts.dReadCostUs)};
  if (!replay.dBusyPassMs) return {Ns(kDefaultReadCostUs), Ns(kDefaultReadCpuUs)};
  bool bCut = false;
  const unsigned long nCpuNs = PerReadNs(*replay.dBusyPassMs, nThreads, bCut);
  const ReadCost cost{
      replay.dBusyPassLongerMs ? PerReadNs(*replay.dBusyPassLongerMs, nThreads, bCut) : nCpuNs,
      nCpuNs};
  if (bCut)
    Say("replay '" + opts.strReplay + "' tells of busy passes too long for " +
        std::to_string(nThreads) + " threads' reads: a read takes " + Decimal(kMaxReadCostUs) +
        " microseconds at most");
  return cost;
}

// Each change of the sleep ratio and each line the module logs, told on
// standard error as it comes, with its virtual time.
class CToldEvents : public IRunOutput {
 public:
  void RatioChange(uint64_t nAtUs, unsigned int nFrom, unsigned int nTo) override {
    Say("at " + VirtualSeconds(nAtUs) + " the sleep ratio went from " + std::to_string(nFrom) +
        " to " + std::to_string(nTo));
  }
  void Notice(uint64_t nAtUs, const std::string& strText) override {
    Say("at " + VirtualSeconds(nAtUs) + " the module logged \"" + strText + "\"");
  }
};

// The most threads × virtual hours simulated, over all runs: an idle one
// costs 0.3 to 0.5 ms of CPU, a busy or churning one 0.5 to 0.8 ms, so this
// bound is a minute or more.
constexpr double kMaxThreadHours = 100000;
// The least a thread-hour takes, in CPU seconds: an idle thread's.
constexpr double kLeastSecondsPerThreadHour = 0.0003;

// Whether the workload can be simulated for dSeconds, opts.nRuns times, in
// a bearable time; false, having said why, when not.
bool WithinCost(const Options& opts, double dSeconds) {
  const double dThreads =
      opts.nIdleThreads + opts.nBusyThreads + opts.dChurnPerMinute / 60 * opts.dChurnLife;
  const double dThreadHours = dThreads * dSeconds / 3600 * static_cast<double>(opts.nRuns);
  if (dThreadHours <= kMaxThreadHours) return true;
  const std::string strRuns =
      opts.nRuns > 1 ? " in each of " + std::to_string(opts.nRuns) + " runs" : "";
  char szBuf[300];
  snprintf(szBuf, sizeof(szBuf),
           "%.0f threads for %.1f virtual hours%s would take %.0f minutes or more (more than "
           "%.0f thread-hours): fewer threads or a shorter --duration%s",
           dThreads, dSeconds / 3600, strRuns.c_str(),
           dThreadHours * kLeastSecondsPerThreadHour / 60, kMaxThreadHours,
           opts.nRuns > 1 ? " or fewer --runs" : "");
  Say(szBuf);
  return false;
}

// What the run came to, after the ratio changes and notices told on the way.
class CSimSummary : public IRunOutput {
 public:
  void RatioChange(uint64_t, unsigned int, unsigned int) override { ++m_nRatioChanges; }
  bool End(const RunEnd& end) override {
    if (m_nRatioChanges == 0) Say("the sleep ratio stayed 1");
    Say("simulated " + VirtualSeconds(end.nElapsedUs) +
        " of virtual time: " + std::to_string(end.meter.nPasses) + " passes of the module");
    const double dGot = static_cast<double>(end.nThrottledGotUs) / 1e6;
    const double dAsked = static_cast<double>(end.nThrottledAskedUs) / 1e6;
    char szBuf[160];
    snprintf(szBuf, sizeof(szBuf),
             "throttled thread: got %.1f CPU seconds of the %.1f it asked for (%.1f %%)", dGot,
             dAsked, dAsked > 0 ? 100 * dGot / dAsked : 100.0);
    Say(szBuf);
    return true;
  }

 private:
  unsigned long m_nRatioChanges = 0;
};

// The module at work on the simulated host until the end, its thread
// report when bReport, its stop. False when it did not start.
bool Simulate(CLoadedModule& module, CSimulation& sim, bool bReport) {
  hostsvc::CSentRecorder sent;
  const bool bStarted = module.Start();
  if (bStarted) {
    sim.Begin();
    sim.WaitForEnd();
    if (bReport) PrintThreadReport(sent);
  }
  sim.Release();
  module.Stop();
  return bStarted;
}

// What every run is made from, read once.
struct RunInputs {
  const Options& opts;
  const IDemand& demand;
  const ReplayInput& replay;
  uint64_t nDurationUs;
};

// Run nRun's draw of the machine's chances: none for run 1.
CMachineChances ChancesOf(const Options& opts, unsigned long nRun) {
  return nRun == 1 ? CMachineChances() : CMachineChances(RunSeed(opts.nSeed, nRun));
}

// One run on the loaded module: the workload as nRun's chances make it, its
// rows and events into outputs, its thread report when bReport; what it came
// to into end. False when the module did not start.
bool SimulateRun(const RunInputs& in, CLoadedModule& module, unsigned long nRun, COutputs& outputs,
                 bool bReport, RunEnd& end) {
  const Options& opts = in.opts;
  CMachineChances chances = ChancesOf(opts, nRun);
  CSimWorkload workload(
      {opts.nIdleThreads, opts.nBusyThreads, opts.nBusyLoad, {}, opts.bIdleFirst, opts.nCpus},
      in.demand, {opts.dChurnPerMinute, opts.dChurnLife, opts.nSeed}, kMeasuredWakeCost, &chances);
  hostsvc::SetThrottledThreadId(workload.ThrottledTid());
  // Destroyed before the module, which Simulate has stopped.
  CSimulation sim(workload, in.nDurationUs, outputs, chances);
  const ReadCost cost = ReadCostOf(opts, in.replay, workload.Threads().size());
  sim.SetReadCostNs(cost.nClockNs, cost.nCpuNs);
  if (!Simulate(module, sim, bReport)) return false;
  end = sim.End();
  return true;
}

// Every run but the traced one, each in a process of its own (this program
// again, with --only-run), as many at a time as --jobs says: their outcomes
// into vecOutcomes. False, having said why, when one failed.
bool RunOthers(const Options& opts, std::vector<RunOutcome>& vecOutcomes) {
  std::vector<unsigned long> vecRuns;
  for (unsigned long nRun = 1; nRun <= opts.nRuns; ++nRun)
    if (nRun != opts.nTraceRun) vecRuns.push_back(nRun);
  auto command = [&opts](unsigned long nRun) {
    std::vector<std::string> vecArgv{"/proc/self/exe"};
    vecArgv.insert(vecArgv.end(), opts.vecArgs.begin(), opts.vecArgs.end());
    vecArgv.insert(vecArgv.end(), {"--only-run", std::to_string(nRun), "--only-run-for",
                                   std::to_string(getpid())});
    return vecArgv;
  };
  std::vector<std::string> vecResults;
  std::string strReason;
  if (!RunInProcesses(vecRuns, opts.nJobs ? opts.nJobs : UsableCores(), command, vecResults,
                      strReason)) {
    Say(strReason);
    return false;
  }
  for (size_t i = 0; i < vecRuns.size(); ++i) {
    RunOutcome outcome{vecRuns[i], RunSeed(opts.nSeed, vecRuns[i]), {}};
    if (!DecodeSteps(vecResults[i], outcome.vecSteps)) {
      Say("run " + std::to_string(vecRuns[i]) + " handed back no ratio changes");
      return false;
    }
    vecOutcomes.push_back(std::move(outcome));
  }
  return true;
}

// --only-run: that run alone, in a process started for it, its ratio
// changes on standard output as EncodeSteps writes them; what fails said
// on standard error. Ends with the program that started it.
int OnlyRun(const Options& opts) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Its program may have ended before the line above.
  if (opts.nOnlyRunFor && getppid() != static_cast<pid_t>(opts.nOnlyRunFor)) return kExitFailed;
  std::unique_ptr<IDemand> pDemand;
  double dSeconds = 0;
  ReplayInput replay;
  if (!ReadDemand(opts, pDemand, dSeconds, replay)) return kExitFailed;
  CLoadedModule module;
  if (!LoadModule(opts.strModule, module)) return kExitFailed;
  const RunInputs in{opts, *pDemand, replay, static_cast<uint64_t>(std::llround(dSeconds * 1e6))};
  CRatioSteps steps;
  COutputs outputs;
  outputs.Add(steps);
  RunEnd end;
  if (!SimulateRun(in, module, opts.nOnlyRun, outputs, false, end)) {
    Say("the module did not start");
    return kExitFailed;
  }
  PrintOut(EncodeSteps(steps.Steps()));
  return StandardOutputError() ? kExitFailed : kExitOk;
}

// The outcomes of all runs, told on standard error (when there are several)
// and written into the outcomes file at the end: the other runs' as their
// processes handed them back, the traced run's as its ratio changes come.
class COutcomesOutput : public IRunOutput {
 public:
  // The plot, when it draws the runs' spread, is ended after this.
  COutcomesOutput(const Options& opts, std::vector<RunOutcome> vecOthers, CPlotOutput& plot)
      : m_plot(plot),
        m_vecOutcomes(std::move(vecOthers)),
        m_nTraceRun(opts.nTraceRun),
        m_nTraceSeed(RunSeed(opts.nSeed, opts.nTraceRun)) {}

  // The file, replacing one there only once complete; false with the reason.
  bool Open(const std::string& strPath, std::string& strReason) {
    return m_file.OpenReplacing(strPath, "outcomes file", strReason);
  }
  void Discard() const { m_file.Discard(); }
  const std::string& Name() const { return m_file.Name(); }

  void RatioChange(uint64_t nAtUs, unsigned int nFrom, unsigned int nTo) override {
    m_traced.RatioChange(nAtUs, nFrom, nTo);
  }
  bool End(const RunEnd& end) override {
    if (!end.bComplete) return false;
    std::vector<RunOutcome> vecAll = m_vecOutcomes;
    vecAll.push_back({m_nTraceRun, m_nTraceSeed, m_traced.Steps()});
    std::sort(vecAll.begin(), vecAll.end(),
              [](const RunOutcome& a, const RunOutcome& b) { return a.nRun < b.nRun; });
    if (vecAll.size() > 1) {
      for (const std::string& strLine : DescribeOutcomes(vecAll)) Say(strLine);
      m_plot.SetSpread(RatioSpread(vecAll, end.nElapsedUs));
    }
    if (!m_file.IsOpen()) return true;
    std::string strText = "run,seed,changes\n";
    for (const RunOutcome& outcome : vecAll) strText += OutcomeRow(outcome) + "\n";
    std::string strReason;
    if (m_file.Write(strText.data(), strText.size(), strReason) && m_file.Commit(strReason))
      return true;
    Say("cannot write " + m_file.Name() + ": " + strReason);
    return false;
  }

 private:
  CPlotOutput& m_plot;
  const std::vector<RunOutcome> m_vecOutcomes;
  const unsigned long m_nTraceRun;
  const uint64_t m_nTraceSeed;
  CRatioSteps m_traced;
  COutputFile m_file;
};

}  // namespace

int SimulateCommand(const Options& opts) {
  if (opts.nOnlyRun) return OnlyRun(opts);
  // A stop signal ends the program at once, and the trace is only put in
  // place once the run has succeeded, so that a stopped run leaves the old
  // file as it was. Past the file size limit a write fails, and is told.
  // Declared first: the signal thread, which may remove the trace's
  // temporary file, ends before the trace does.
  CTraceFile trace;
  std::unique_ptr<IMetricsOutput> pOpenMetrics;  // set before the signal thread may discard it
  std::unique_ptr<COutcomesOutput> pOutcomes;
  const auto discard = [&trace, &pOpenMetrics, &pOutcomes] {
    trace.Discard();
    if (pOpenMetrics) pOpenMetrics->Discard();
    if (pOutcomes) pOutcomes->Discard();
  };
  CPlotOutput plot;
  CEventQueue events;
  CStopSignals signals(events, "reading the inputs");
  signal(SIGXFSZ, SIG_IGN);
  // Every input is read before anything is written.
  std::unique_ptr<IDemand> pDemand;
  double dSeconds = 0;
  ReplayInput replay;  // its steps go into the demand
  std::string strReason;
  if (!ReadDemand(opts, pDemand, dSeconds, replay) || !WithinCost(opts, dSeconds))
    return kExitFailed;
  if (!OpenMetricsWithinBound(opts, dSeconds, strReason)) {
    Say(strReason);
    return kExitFailed;
  }
  signals.EndAtOnce("checking the output files");
  if (!CheckOutputs(opts)) return kExitFailed;
  signals.EndAtOnce("loading the module");
  CLoadedModule module;
  if (!LoadModule(opts.strModule, module)) return kExitFailed;
  const RunInputs in{opts, *pDemand, replay, static_cast<uint64_t>(std::llround(dSeconds * 1e6))};
  // The other runs first, each in a process of its own.
  std::vector<RunOutcome> vecOthers;
  signals.EndAtOnce("simulating the runs: no output written");
  if (opts.nRuns > 1 && !RunOthers(opts, vecOthers)) return kExitFailed;
  pOutcomes = std::make_unique<COutcomesOutput>(opts, std::move(vecOthers), plot);
  if (!opts.strOpenMetrics.empty() &&
      !(pOpenMetrics = MakeMetricsOutput(MetricsKind::OpenMetricsFile)))
    return kExitFailed;
  signals.EndAtOnce("opening the outputs", discard);
  if (!OpenOutputs(opts, trace, plot, true) || (pOpenMetrics && !pOpenMetrics->Open(opts)))
    return kExitFailed;
  if (!opts.strOutcomes.empty() && !pOutcomes->Open(opts.strOutcomes, strReason)) {
    Say("cannot write " + pOutcomes->Name() + ": " + strReason);
    return kExitFailed;
  }
  signals.EndAtOnce(trace.Replacing() || opts.strTrace.empty()
                        ? "simulating: no output written"
                        : "simulating: " + trace.Name() + " is incomplete",
                    discard);

  // Ended last first: the trace is put in place only once the plot is drawn
  // and the OpenMetrics file is in place.
  CToldEvents told;
  CSimSummary summary;
  COutputs outputs;
  outputs.Add(trace, [&signals] { signals.EndAtOnce("putting the trace in place"); });
  if (pOpenMetrics)
    outputs.Add(*pOpenMetrics, [&signals, &trace, &discard] {
      signals.EndAtOnce(trace.Replacing() ? "writing the OpenMetrics file: no output written"
                                          : "writing the OpenMetrics file",
                        discard);
    });
  outputs.Add(plot, [&signals, &trace, &discard] {
    signals.EndAtOnce(
        trace.Replacing() ? "drawing the plot: the trace was not written" : "drawing the plot",
        discard);
  });
  outputs.Add(*pOutcomes, [&signals, &trace, &discard] {
    signals.EndAtOnce(
        trace.Replacing() ? "writing the outcomes: no output written" : "writing the outcomes",
        discard);
  });
  outputs.Add(summary);
  outputs.Add(told);
  RunEnd end;
  if (!SimulateRun(in, module, opts.nTraceRun, outputs, true, end)) {
    Say("the module did not start");
    return kExitFailed;
  }
  const bool bEnded = outputs.End(end);
  if (!outputs.WriteError().empty()) Say("cannot write " + outputs.WriteError());
  return bEnded ? kExitOk : kExitFailed;
}

}  // namespace swhost
