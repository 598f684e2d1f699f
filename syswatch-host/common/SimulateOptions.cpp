// `simulate`'s options.
#include "syswatch-host/common/OptionKit.h"

#include <climits>
#include <cmath>
#include <string>

#include "syswatch-host/common/MetricsOutput.h"

namespace swhost {

namespace {

// AddSimulate appends kExitStatus directly to this text, so the two newlines at its end are what
// sets the exit statuses apart from it by a blank line.
const char kSimulateFooter[] =
    "Loads the same module as run and runs it on a simulated host: a virtual clock\n"
    "that the module's sleeps advance at once, and this process's threads and CPU\n"
    "times as the workload would make them (the throttled thread gets its demand cut\n"
    "by the sleep ratio, as in run). An hour of a few threads takes well under a\n"
    "second of CPU; an idle thread costs 0.3 to 0.5 ms per virtual hour, a busy or\n"
    "churning one 0.5 to 0.8 ms: 10000 idle threads for an hour take 3 to 5 s, and\n"
    "more than 100000 thread-hours are refused. The same options give the same\n"
    "output, byte for byte. At the end: the module's thread report (one line of\n"
    "JSON) on standard output. On standard error, as they come: every change of the\n"
    "sleep ratio and every line the module logs, with its virtual time; at the end\n"
    "the CPU the throttled thread got against its demand. The trace's times are\n"
    "virtual seconds. Each read of a thread's stat file by the module takes\n"
    "--read-cost of the virtual clock and of the SysWatch thread's CPU.\n\n";

// Follows CLI11's contract for a validator: an empty string accepts the value and any other text
// is the error shown to the user. The text quotes the value as typed, so a value that does not
// parse and one out of range get the same message.
std::string CheckSimulatedSeconds(const std::string& strValue) {
  // The upper bound is tested before llround, so the product is known to fit a long long when it
  // is rounded. 0.0000004 seconds becomes 0.4 microseconds, rounds to 0 and is refused; 0.0000006
  // rounds to 1 and passes.
  double dSeconds = 0;
  // The simulation counts whole microseconds: less than half of one would simulate nothing.
  if (ParseSeconds(strValue, dSeconds) && dSeconds <= kMaxSimulatedSeconds &&
      std::llround(dSeconds * 1e6) > 0)
    return std::string();
  // The cast drops the decimals that std::to_string would print for a double.
  return Quote(strValue) + " is not a positive decimal number of seconds up to " +
         std::to_string(static_cast<long>(kMaxSimulatedSeconds));
}

// The series of a simulated run, for Prometheus' backfill.
void AddOpenMetricsOptions(CLI::App& app, Options& opts) {
  // Kept because the two options below are tied to it with needs: CLI11 refuses them on a command
  // line that does not give --openmetrics too.
  CLI::Option* pFile =
      AddPath(app, "--openmetrics", opts.strOpenMetrics,
              "write the run's Prometheus series as OpenMetrics text with timestamps,\n"
              "for promtool tsdb create-blocks-from openmetrics (refused when it would\n"
              "hold more than about 10 GB)",
              "FILE");
#if !SYSWATCH_EXPORTER
  // The option stays declared in a build without the exporter, so the options that need it can
  // still refer to it; only its check differs.
  pFile->check(Unavailable(kWithoutExporter));
#endif
  // Has no capture_default_str, unlike the step below: its default is the current time, which the
  // help tells in words.
  app.add_option("--openmetrics-start", opts.dOpenMetricsStart,
                 "when the simulated run starts, seconds since 1970 (default: now)")
      ->type_name("SECONDS")
      ->check(DecimalIn(0, kMaxOpenMetricsStart))
      ->needs(pFile);
  // The default in the help is whatever opts holds when this line runs, so it must be set before
  // the options are added.
  app.add_option("--openmetrics-step", opts.dOpenMetricsStep,
                 "virtual seconds between the moments written, as a scrape interval")
      ->capture_default_str()
      ->type_name("SECONDS")
      ->check(DecimalIn(1, 3600))
      ->needs(pFile);
  AddMetricsThreadsOption(app, opts, pFile);
}

// Many runs of one simulation, each with its own draw of the machine's chances.
void AddRunsOptions(CLI::App& app, Options& opts) {
  // The lower limit of 1 rules out an empty series of runs, while --jobs below accepts 0 because
  // there it means a number chosen by the program.
  AddCount(app, "--runs", opts.nRuns, 1, kMaxRuns,
           "runs, each with its own draw from --seed of what the machine leaves\n"
           "to chance (run 1 draws none); their outcomes counted on standard error");
  AddCount(app, "--jobs", opts.nJobs, 0, kMaxJobs,
           "runs at a time, each in a process of its own; 0: as many as the\n"
           "cores this process may use");
  AddCount(app, "--trace-run", opts.nTraceRun, 1, kMaxRuns,
           "the run that --trace, --openmetrics, --plot's lines and the lines\n"
           "told as they come show");
  // An empty group hides an option from CLI11's help, yet it is still parsed and checked. The same
  // holds for --only-run-for.
  AddCount(app, "--only-run", opts.nOnlyRun, 1, kMaxRuns, "only this run")->group("");
  AddCount(app, "--only-run-for", opts.nOnlyRunFor, 1, INT_MAX, "for this process")->group("");
  AddPath(app, "--outcomes", opts.strOutcomes,
          "write one CSV row per run: run,seed,changes, the changes as\n"
          "SECONDS:FROM>TO separated by spaces",
          "FILE.csv");
}

}  // namespace

// The callback and the options keep references into opts, so opts must outlive the parsing of app.
void AddSimulate(CLI::App& app, Options& opts) {
  CLI::App* pSim = app.add_subcommand(
      "simulate", "run the module on a simulated host in virtual time, show what it does");
  pSim->footer(std::string(kSimulateFooter) + kExitStatus);
  // Runs when the command line names this subcommand, and is what tells the rest of the program
  // which command was chosen.
  pSim->callback([&opts] { opts.eCommand = Command::Simulate; });
  AddModuleOption(*pSim, opts);
  // The validator's empty description keeps CLI11 from adding text of its own beside SECONDS in
  // the help.
  pSim->add_option("--duration", opts.dDuration,
                   "virtual seconds to simulate, at most a week (default: the replay's\n"
                   "length, else 600)")
      ->type_name("SECONDS")
      ->check(CLI::Validator(CheckSimulatedSeconds, ""));
  AddWorkloadOptions(*pSim, opts);
  CLI::Option* pReplay =
      AddPath(*pSim, "--replay", opts.strReplay,
              "the throttled thread's demand second by second: a trace of run --trace,\n"
              "or a CSV of SECONDS,PERCENT rows (a header line optional)",
              "FILE.csv");
  // get_option throws when the option is unknown, so --throttled-load must already be declared:
  // AddWorkloadOptions has to come before this line. Both options set the throttled thread's
  // demand, hence only one may be given.
  pReplay->excludes(pSim->get_option("--throttled-load"));
  // The default depends on whether a trace is replayed, so it is put in words from the constants
  // instead of being captured from opts.
  pSim->add_option("--read-cost", opts.dReadCostUs,
                   "microseconds each of the module's reads of a thread's stat file takes\n"
                   "(default: what a replayed trace shows, else " +
                       Decimal(kDefaultReadCostUs) + ", " + Decimal(kDefaultReadCpuUs) +
                       " of it CPU time)")
      ->type_name("MICROSECONDS")
      ->check(DecimalIn(0, kMaxReadCostUs));
  AddCount(*pSim, "--cpus", opts.nCpus, 0, 1024,
           "the cores the process's threads share, as a fair scheduler parts\n"
           "them, as run pinned with taskset; 0: as many as they want");
  AddOutputOptions(*pSim, opts);
  AddOpenMetricsOptions(*pSim, opts);
  AddRunsOptions(*pSim, opts);
}

}  // namespace swhost
