/*
 * Turns the command line into an Options value, or into an exit status when there is nothing to
 * run. ParseOptions builds a CLI11 app, and the Add functions bind its options to fields of the
 * caller's opts, so the values opts holds on entry are the defaults, and several of them appear in
 * the help. Checks come in two layers: validators look at one value at a time during the parse,
 * and what depends on several options together (the churn product, clashing files, a missing body)
 * is checked after it. Bad usage takes one way out, BadUsage, with the usage of the subcommand
 * that was being read.
 */
#include "syswatch-host/common/Options.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <limits>
#include <vector>

#include <CLI/CLI.hpp>

#include "syswatch-host/common/Console.h"
#include "syswatch-host/common/MetricsAddress.h"
#include "syswatch-host/common/ModuleLoader.h"
#include "syswatch-host/common/Numbers.h"
#include "syswatch-host/common/Schedule.h"
#include "syswatch-host/common/Trace.h"

namespace swhost {

namespace {

// Appended to the footers of run, simulate and send and to the program's own. Those three footers
// end in a blank line so that this text stands as its own paragraph.
const char kExitStatus[] =
    "Exit status: 0 done (also when a request gets no answer); 1 the module could\n"
    "not be loaded or started, a thread could not be started, the body file could\n"
    "not be read or was too large, the replay could not be read, the trace, the plot\n"
    "or standard output could not be written, gnuplot failed, or --metrics could\n"
    "not listen or use its web configuration; 2 bad usage.";

const char kRunFooter[] =
    "Runs the module in this process next to a workload: idle threads, busy threads\n"
    "and the host's throttled thread, whose demand the module's sleep ratio cuts.\n"
    "When standard input and output are a terminal it shows a live view of the\n"
    "module's thread table ('q' quits); otherwise (or with --no-view) one plain line\n"
    "a second on standard output, and log lines on standard error. Runs until 'q',\n"
    "Ctrl-C, SIGTERM, SIGHUP or --duration (its last second may be a part of one);\n"
    "stopping then waits for the module's pass to end (up to about 5 s), also after\n"
    "a second Ctrl-C. Before the module starts, and while the plot is drawn, a stop\n"
    "signal ends the program at once, with one line. At the end: the module's thread\n"
    "report (one line of JSON) on standard output, what the SysWatch thread cost on\n"
    "standard error.\n"
    "`syswatch-host` with no subcommand runs this.\n\n";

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

const char kSendFooter[] =
    "Delivers one body to the module through the host's transmitter and prints each\n"
    "message the module transmits as TYPE<TAB>BODY on standard output (nothing when\n"
    "the request gets no answer). A \"thread_info\" request to a fresh module samples\n"
    "the process for 2 s before it is answered.\n\n";

// Follows CLI11's rule for validators, as the other Check functions here do: an empty string
// accepts the value, any other text refuses it and becomes the error message.
std::string CheckSeconds(const std::string& strValue) {
  double dSeconds = 0;
  if (ParseSeconds(strValue, dSeconds)) return std::string();
  // The limit is cast to an integer because std::to_string of a double adds six decimals:
  // 100000000.000000 instead of 100000000.
  return Quote(strValue) + " is not a positive decimal number of seconds up to " +
         std::to_string(static_cast<unsigned long>(kMaxSeconds));
}

// Narrower than CheckSeconds at both ends. 0.0000004 s is 0.4 microseconds, which llround takes to
// 0, so it is refused; 0.0000005 s is 0.5, rounds away from zero to 1, and passes.
std::string CheckSimulatedSeconds(const std::string& strValue) {
  double dSeconds = 0;
  // The simulation counts whole microseconds: less than half of one would simulate nothing.
  if (ParseSeconds(strValue, dSeconds) && dSeconds <= kMaxSimulatedSeconds &&
      std::llround(dSeconds * 1e6) > 0)
    return std::string();
  return Quote(strValue) + " is not a positive decimal number of seconds up to " +
         std::to_string(static_cast<long>(kMaxSimulatedSeconds));
}

// A plain decimal number from dMin to dMax.
CLI::Validator DecimalIn(double dMin, double dMax) {
  // The limits are captured by value because the validator runs during the parse, long after
  // DecimalIn has returned. The empty second argument is the validator's description, which CLI11
  // would otherwise add to the option's type in the help.
  return CLI::Validator(
      [dMin, dMax](const std::string& strValue) {
        double d = 0;
        if (ParseDecimal(strValue, d) && d >= dMin && d <= dMax) return std::string();
        char szRange[64];
        // %g drops trailing zeros, so 0 and 6000 read "0 to 6000". It keeps six significant
        // digits, so a longer limit shows rounded or with an exponent.
        snprintf(szRange, sizeof(szRange), "%g to %g", dMin, dMax);
        return Quote(strValue) + " is not a decimal number from " + szRange;
      },
      "");
}

// An empty path in Options means that the option was not given: OutputOverInput skips it, and an
// empty module path selects the default module. Refusing "" here keeps a given but empty value
// from passing for an absent one.
std::string CheckPath(const std::string& strValue) {
  return strValue.empty() ? "an empty path names no file" : std::string();
}

// An option that names a file: never an empty one.
CLI::Option* AddPath(CLI::App& app, const char* pszName, std::string& strPath, const char* pszHelp,
                     const char* pszType) {
  // The option writes straight into strPath during the parse, so the string must outlive the app.
  // The option is returned so that callers can tie others to it with needs or excludes.
  return app.add_option(pszName, strPath, pszHelp)
      ->type_name(pszType)
      ->check(CLI::Validator(CheckPath, ""));
}

// A count in decimal digits only: CLI11's own reading would take 010 as
// octal and 0x10 as hex. The range and the default go into the help.
template <typename T>
CLI::Option* AddCount(CLI::App& app, const std::string& strName, T& nTarget, unsigned long nMin,
                      unsigned long nMax, const std::string& strWhat) {
  // nTarget must already hold its default here, since the help text is built now and not when it
  // is shown. A caller may replace the type name N afterwards, as --busy-load does with PERCENT.
  std::string strRange = std::to_string(nMin) + "-" + std::to_string(nMax);
  return app
      .add_option_function<std::string>(
          strName,
          [&nTarget, nMin, nMax](const std::string& strText) {
            unsigned long n = 0;
            // CLI11 runs the check below before this function, so a refused text does not get here
            // and the parse succeeds. The cast to T loses nothing only as long as nMax fits in T;
            // keep that in mind when raising a limit.
            if (ParseCount(strText, nMin, nMax, n)) nTarget = static_cast<T>(n);
          },
          strWhat + ", " + strRange + " (default " + std::to_string(nTarget) + ")")
      ->type_name("N")
      ->check(CLI::Validator(
          [nMin, nMax](const std::string& strText) {
            unsigned long n = 0;
            // The text is read by the same ParseCount with the same limits as in the function
            // above, so the two cannot disagree: 010 is 10 in both, and 0x10 is refused for its x.
            if (ParseCount(strText, nMin, nMax, n)) return std::string();
            return Quote(strText) + " is not a decimal number from " + std::to_string(nMin) +
                   " to " + std::to_string(nMax);
          },
          ""));
}

// Whether the two paths name one file, also through other spellings or links.
bool SameFile(const std::string& strA, const std::string& strB) {
  namespace fs = std::filesystem;
  // The error_code overloads are used so that a path that does not exist or cannot be read gives
  // an answer instead of an exception.
  std::error_code error;
  if (fs::equivalent(strA, strB, error)) return true;
  // equivalent compares files that exist, but an output often does not exist yet. weakly_canonical
  // resolves the part of the path that exists and tidies the rest as text, so /tmp/new/../t.csv
  // and /tmp/t.csv still match when neither the file nor /tmp/new is there.
  fs::path a = fs::weakly_canonical(fs::absolute(strA, error), error);
  if (error) return false;
  fs::path b = fs::weakly_canonical(fs::absolute(strB, error), error);
  return !error && a == b;
}

}  // namespace

// The entries point into opts instead of copying the paths, so the vector must not outlive opts,
// and a later change to a path shows through it. The order decides which option a clash message
// names first.
std::vector<OutputFileOption> OutputFileOptions(const Options& opts) {
  return {{"--trace", "trace", &opts.strTrace},
          {"--plot", "plot", &opts.strPlot},
          {"--openmetrics", "OpenMetrics file", &opts.strOpenMetrics}};
}

namespace {

// Why an output would overwrite a file the command reads (the module, the
// replay) or runs from, or another output, or mix a picture into standard
// output or error, if it would.
std::optional<std::string> OutputOverInput(const Options& opts) {
  // Of the subcommands, only run and simulate have output options.
  if (opts.eCommand != Command::Run && opts.eCommand != Command::Simulate) return std::nullopt;
  // Without --module the default path is compared, so that an output cannot land on the module
  // that would be loaded. That path is empty when the program cannot tell where it is, and the
  // loop below then skips it like an option not given.
  const std::string strModule = opts.strModule.empty() ? DefaultModulePath() : opts.strModule;
  const std::pair<const char*, const std::string*> inputs[] = {
      {"the module file", &strModule},
      {"the replay file", &opts.strReplay},
      {"the --metrics-web-config file", &opts.strMetricsWebConfig}};
  const std::vector<OutputFileOption> vecOutputs = OutputFileOptions(opts);
  for (auto it = vecOutputs.begin(); it != vecOutputs.end(); ++it) {
    const char* pszOption = it->pszOption;
    const std::string* pstrOutput = it->pstrPath;
    if (pstrOutput->empty()) continue;
    // Options that the chosen subcommand does not have, such as --replay under run, keep an empty
    // path and drop out here, so one table serves both commands.
    for (const auto& [pszInput, pstrInput] : inputs)
      if (!pstrInput->empty() && SameFile(*pstrOutput, *pstrInput))
        return std::string(pszOption) + " names " + pszInput;
    if (std::optional<std::string> strLoaded = LoadedFileAt(*pstrOutput))
      return std::string(pszOption) + " names a file this program runs from, " + Quote(*strLoaded);
    // Starting after the current entry compares each pair once and no output with itself: trace
    // with plot, trace with openmetrics, plot with openmetrics.
    for (auto other = std::next(it); other != vecOutputs.end(); ++other)
      if (!other->pstrPath->empty() && SameFile(*pstrOutput, *other->pstrPath))
        return std::string(pszOption) + " and " + other->pszOption + " name the same file";
  }
  // Filled only when the plot names a standard stream, and st_mode is read only after stat
  // succeeded. stat follows links, so a link to a terminal counts as the terminal.
  struct stat st;
  // The trace is written after what standard output or error holds; a
  // picture there would be spoilt by the lines around it. A terminal or
  // /dev/null is no file to spoil.
  if (!opts.strPlot.empty() && StandardStreamAt(opts.strPlot) &&
      !(stat(opts.strPlot.c_str(), &st) == 0 && S_ISCHR(st.st_mode)))
    return std::string("--plot names the file of standard ") +
           (StandardStreamAt(opts.strPlot) == 1 ? "output" : "error") +
           ", which gets lines too: the picture would be spoilt";
  return std::nullopt;
}

// Parses into a vector that is thrown away; only the verdict and the reason matter here. The
// option's own function parses the text again to store the phases.
std::string CheckSchedule(const std::string& strValue) {
  std::vector<hostsvc::LoadPhase> vecPhases;
  std::string strReason;
  return ParseLoadSchedule(strValue, vecPhases, strReason) ? std::string() : strReason;
}

void AddModuleOption(CLI::App& app, Options& opts) {
  AddPath(app, "--module", opts.strModule,
          "module file (default: the one beside this program or installed with it)", "PATH");
}

// The workload of `run`, also simulated by `simulate`.
void AddWorkloadOptions(CLI::App& app, Options& opts) {
  // This function and the other shared Add functions run once for run and once for simulate,
  // binding both to the same fields. Only the subcommand given on the command line writes to them.
  const std::string strMaxSeconds = std::to_string(static_cast<unsigned long>(kMaxSeconds));
  AddCount(app, "--threads", opts.nIdleThreads, 0, 10000, "idle threads");
  AddCount(app, "--busy", opts.nBusyThreads, 0, 1000, "busy threads");
  AddCount(app, "--busy-load", opts.nBusyLoad, 1, 100, "each busy thread's load, % of one CPU")
      ->type_name("PERCENT");
  app.add_option_function<std::string>(
         "--throttled-load",
         [&opts](const std::string& strText) {
           // The reason and the result are ignored because CheckSchedule has already accepted this
           // same text. A schedule of 100:60,0:60 asks for a full CPU for 60 s, then nothing for
           // 60 s, and repeats: 50% on average.
           std::string strReason;
           ParseLoadSchedule(strText, opts.vecThrottledLoad, strReason);
         },
         "throttled thread's demand before throttling, % of one CPU (0-100), or a\n"
         "repeating schedule PERCENT:SECONDS,... such as 100:60,0:60 (default 100;\n"
         "a phase lasts from 0.01 s to " +
             strMaxSeconds + " s)")
      ->type_name("LOAD")
      ->check(CLI::Validator(CheckSchedule, ""));
  // The limits here and on --churn-life hold for each value alone. How many threads the two keep
  // alive together is checked in ParseOptions, once both are known.
  app.add_option("--churn", opts.dChurnPerMinute,
                 "idle threads started a minute, on average, each ending after a while")
      ->capture_default_str()
      ->type_name("N")
      ->check(DecimalIn(0, 6000));
  app.add_option("--churn-life", opts.dChurnLife,
                 "seconds a churning thread lives, on average (evenly spread up to twice that)")
      ->capture_default_str()
      ->type_name("SECONDS")
      ->check(DecimalIn(1, 86400));
  AddCount(app, "--seed", opts.nSeed, 0, std::numeric_limits<unsigned long>::max(),
           "seed of the churn's randomness");
}

void AddOutputOptions(CLI::App& app, Options& opts) {
  AddPath(app, "--trace", opts.strTrace, "write one CSV row a second to this file", "FILE.csv");
  AddPath(app, "--plot", opts.strPlot,
          "at the end, draw the trace with gnuplot (its rows wait in a\n"
          "temporary file meanwhile, not in memory)",
          "FILE.png");
}

// pNeeds is the option that turns the series on: --metrics for run, --openmetrics for simulate.
// Giving --metrics-threads without it is a parse error.
void AddMetricsThreadsOption(CLI::App& app, Options& opts, CLI::Option* pNeeds) {
  // Static because both lambdas below use the map during the parse, after this function has
  // returned. The check refuses a name that is not a key, so at() does not throw in the option's
  // function.
  static const std::map<std::string, MetricsThreads> kWhich = {{"all", MetricsThreads::All},
                                                               {"busiest", MetricsThreads::Busiest},
                                                               {"none", MetricsThreads::None}};
  app.add_option_function<std::string>(
         "--metrics-threads",
         [&opts](const std::string& strText) { opts.eMetricsThreads = kWhich.at(strText); },
         "per-thread series: all (default), busiest, none")
      ->type_name("WHICH")
      ->check(CLI::Validator(
          [](const std::string& strText) {
            return kWhich.count(strText) ? std::string()
                                         : Quote(strText) + " is not all, busiest or none";
          },
          ""))
      ->needs(pNeeds);
}

void AddMetricsOptions(CLI::App& app, Options& opts) {
  // The dependency goes one way: --metrics may stand alone, while the two options after it are
  // refused without it.
  CLI::Option* pMetrics =
      app.add_option("--metrics", opts.strMetrics,
                     "serve Prometheus series at /metrics on this address; without an\n"
                     "address (:9464) the loopback only, 0.0.0.0 for every interface")
          ->type_name("ADDRESS:PORT")
          ->check(CLI::Validator(CheckMetricsAddress, ""));
  AddPath(app, "--metrics-web-config", opts.strMetricsWebConfig,
          "TLS and basic-auth users for --metrics, in the web configuration\n"
          "file of Prometheus' exporters",
          "FILE")
      ->needs(pMetrics);
  AddMetricsThreadsOption(app, opts, pMetrics);
}

// The series of a simulated run, for Prometheus' backfill.
void AddOpenMetricsOptions(CLI::App& app, Options& opts) {
  CLI::Option* pFile =
      AddPath(app, "--openmetrics", opts.strOpenMetrics,
              "write the run's Prometheus series as OpenMetrics text with timestamps,\n"
              "for promtool tsdb create-blocks-from openmetrics",
              "FILE");
#if !SYSWATCH_EXPORTER
  // The option stays registered in such a build, so that its use is answered with this reason and
  // not as an unknown option. As the options below need --openmetrics, they cannot be used then
  // either.
  pFile->check(CLI::Validator(
      [](const std::string&) -> std::string {
        return "this syswatch-host is built without the exporter (prometheus-cpp)";
      },
      ""));
#endif
  app.add_option("--openmetrics-start", opts.dOpenMetricsStart,
                 "when the simulated run starts, seconds since 1970 (default: now)")
      ->type_name("SECONDS")
      ->check(DecimalIn(0, kMaxOpenMetricsStart))
      ->needs(pFile);
  app.add_option("--openmetrics-step", opts.dOpenMetricsStep,
                 "virtual seconds between the moments written, as a scrape interval")
      ->capture_default_str()
      ->type_name("SECONDS")
      ->check(DecimalIn(1, 3600))
      ->needs(pFile);
  AddMetricsThreadsOption(app, opts, pFile);
}

void AddRun(CLI::App& app, Options& opts) {
  CLI::App* pRun =
      app.add_subcommand("run", "run the module next to a workload, show what it does");
  pRun->footer(std::string(kRunFooter) + kExitStatus);
  // CLI11 calls this while parsing, when this subcommand was given. The checks in ParseOptions
  // that depend on eCommand therefore have to come after the parse.
  pRun->callback([&opts] { opts.eCommand = Command::Run; });
  AddModuleOption(*pRun, opts);
  const std::string strMaxSeconds = std::to_string(static_cast<unsigned long>(kMaxSeconds));
  pRun->add_option("--duration", opts.dDuration,
                   "stop after this many seconds (at most " + strMaxSeconds + ")")
      ->type_name("SECONDS")
      ->check(CLI::Validator(CheckSeconds, ""));
  AddWorkloadOptions(*pRun, opts);
  pRun->add_flag("--no-view", opts.bNoView, "plain lines, also on a terminal");
  AddOutputOptions(*pRun, opts);
  AddMetricsOptions(*pRun, opts);
}

void AddSimulate(CLI::App& app, Options& opts) {
  CLI::App* pSim = app.add_subcommand(
      "simulate", "run the module on a simulated host in virtual time, show what it does");
  pSim->footer(std::string(kSimulateFooter) + kExitStatus);
  pSim->callback([&opts] { opts.eCommand = Command::Simulate; });
  AddModuleOption(*pSim, opts);
  // Shares dDuration with run but has its own check: the limit is lower, and a time that rounds to
  // zero microseconds is refused.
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
  // Both options set the throttled thread's demand, so only one may be given. get_option throws
  // when the name is not registered, so AddWorkloadOptions has to come before this line.
  pReplay->excludes(pSim->get_option("--throttled-load"));
  pSim->add_option("--read-cost", opts.dReadCostUs,
                   "microseconds each of the module's reads of a thread's stat file takes\n"
                   "(default: what a replayed trace shows, else " +
                       Decimal(kDefaultReadCostUs) + ", " + Decimal(kDefaultReadCpuUs) +
                       " of it CPU time)")
      ->type_name("MICROSECONDS")
      ->check(DecimalIn(0, kMaxReadCostUs));
  AddOutputOptions(*pSim, opts);
  AddOpenMetricsOptions(*pSim, opts);
}

void AddSend(CLI::App& app, Options& opts) {
  CLI::App* pSend = app.add_subcommand("send", "send one message to the module, show its answer");
  pSend->footer(std::string(kSendFooter) + kExitStatus);
  pSend->callback([&opts] { opts.eCommand = Command::Send; });
  AddModuleOption(*pSend, opts);
  pSend->add_option("--type", opts.strType, "the message type")
      ->capture_default_str()
      ->type_name("TYPE");
  CLI::Option* pFile = pSend
                           ->add_option("--body-file", opts.strBodyFile,
                                        "send this file's bytes exactly ('-': stdin)")
                           ->type_name("FILE");
  CLI::Option* pBody = pSend->add_option("BODY", opts.strBody, "the body to send");
  AddCount(*pSend, "--max-body-bytes", opts.nMaxBodyBytes, 0, kMaxBodyBytesLimit,
           "the most bytes --body-file may hold");
  // The body comes from one source or the other. That at least one is given is checked in
  // ParseOptions, since excludes only rules out both.
  pFile->excludes(pBody);
  pBody->excludes(pFile);
}

// Carries its own exit statuses instead of kExitStatus, because 1 means something else here: the
// check ran and found something missing.
const char kCheckHostFooter[] =
    "Reads the module file and the host's files, loads and runs nothing. The host is\n"
    "PATH, the host program, with every library it names found as the dynamic loader\n"
    "finds it (RPATH, LD_LIBRARY_PATH, RUNPATH, ld.so.cache, the system directories);\n"
    "further PATHs are libraries the host loads with RTLD_GLOBAL before the module.\n"
    "Prints each symbol that nothing binds: first those the module takes from its\n"
    "host, then any other, with its version and the file that needs it; then each\n"
    "library not found or that cannot be loaded (the file that stops the loader,\n"
    "and why), each symbol version not defined, and one summary line. Bytes of\n"
    "names and paths outside printable ASCII, and the backslash, show as \\xNN.\n\n"
    "Exit status: 0 the host defines every symbol; 1 symbols, libraries or versions\n"
    "are missing; 2 bad usage, or a file that cannot be read as an x86-64 ELF file.";

void AddCheckHost(CLI::App& app, Options& opts) {
  CLI::App* pCheck = app.add_subcommand(
      "check-host", "tell which symbols the module needs that a host does not define");
  pCheck->footer(kCheckHostFooter);
  pCheck->callback([&opts] { opts.eCommand = Command::CheckHost; });
  AddModuleOption(*pCheck, opts);
  // Overrides the TakeLast policy set in ParseOptions, since each PATH counts, and so does the
  // order: the first is the host program, the rest are libraries. At least one is required.
  pCheck->add_option("PATH", opts.vecHostPaths, "the host program, then libraries it loads")
      ->type_name("")
      ->required()
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

// The usage of the subcommand that was being read (the app's when none).
std::string UsageOf(const CLI::App& app) {
  // Without a filter, get_subcommands gives the subcommands met in the parse, not those
  // registered, so the loop returns the first of them. Passing the app's name makes the usage line
  // read "syswatch-host run" and not just "run".
  for (const CLI::App* pSub : app.get_subcommands()) return pSub->help(app.get_name());
  return app.help();
}

// Writes to standard error, unlike help that was asked for, which goes to standard output. Returns
// the exit status so that a caller can report and leave in one statement.
int BadUsage(const std::string& strWhat, const CLI::App& app) {
  std::cerr << "syswatch-host: " << Printable(strWhat) << "\n\n" << UsageOf(app);
  return kExitUsage;
}

// Options without a subcommand belong to `run`, but for the program's own
// --help and --version. CLI11 reads the arguments from the back of the vector.
std::vector<std::string> ArgsFor(int argc, const char* const* argv) {
  // Skips the program's name, so argc must be at least 1.
  std::vector<std::string> vecArgs(argv + 1, argv + argc);
  bool bAppFlag = !vecArgs.empty() &&
                  (vecArgs[0] == "-h" || vecArgs[0] == "--help" || vecArgs[0] == "--version");
  // "--threads 5" becomes run --threads 5 and is returned as 5, --threads, run. "--help" stays as
  // it is and shows the program's help, while "run --help" shows that of run. The result is never
  // empty, which ParseOptions relies on when it takes the last element.
  if (vecArgs.empty() || (vecArgs[0][0] == '-' && !bAppFlag))
    vecArgs.insert(vecArgs.begin(), "run");
  return {vecArgs.rbegin(), vecArgs.rend()};
}

}  // namespace

// Returns nothing when the caller should go on with opts, or else the status to exit with: kExitOk
// after help or version, kExitUsage after bad usage. On bad usage opts may be partly filled.
std::optional<int> ParseOptions(int argc, const char* const* argv, Options& opts) {
  CLI::App app("Loads the SysWatch module into this process and drives it.", "syswatch-host");
  // Must come before the Add functions, because a subcommand copies these defaults when it is
  // created. With TakeLast a repeated option is no error: --threads 5 --threads 9 gives 9.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.footer(std::string("\nThe subcommand comes first; without one, `run` runs.\n") + kExitStatus);
  app.require_subcommand(1);
  app.set_version_flag("--version", "syswatch-host " SYSWATCH_VERSION);
  AddRun(app, opts);
  AddSimulate(app, opts);
  AddSend(app, opts);
  AddCheckHost(app, opts);
  std::vector<std::string> vecArgs = ArgsFor(argc, argv);
  // The arguments are reversed, so the last element is the first one typed. This refers into
  // vecArgs, which parse consumes, so it must not be used after the parse.
  const std::string& strFirst = vecArgs.back();
  // With a filter, get_subcommands searches all registered subcommands, so this works before
  // anything is parsed. It lets a mistyped name be reported as such, with the program's usage.
  auto named = [&strFirst](const CLI::App* pSub) { return pSub->check_name(strFirst); };
  if (strFirst[0] != '-' && app.get_subcommands(named).empty())
    return BadUsage("unknown subcommand " + Quote(strFirst), app);
  // CallForHelp and CallForVersion derive from ParseError in CLI11, so their handlers must come
  // first; otherwise --help would end as bad usage.
  try {
    app.parse(vecArgs);
  } catch (const CLI::CallForHelp&) {
    std::cout << UsageOf(app);
    return kExitOk;
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << '\n';
    return kExitOk;
  } catch (const CLI::ParseError& e) {
    return BadUsage(e.what(), app);
  }
  if (opts.eCommand == Command::Send && !opts.strBody && !opts.strBodyFile)
    return BadUsage("send needs a BODY or --body-file", app);
  // Threads started per second times the seconds each lives gives the number alive on average: 60
  // a minute living 30 s keep about 30. Each option can be within its own range and the product
  // still far too large: 6000 a minute living 86400 s would be 8640000.
  if ((opts.eCommand == Command::Simulate || opts.eCommand == Command::Run) &&
      opts.dChurnPerMinute / 60 * opts.dChurnLife > kMaxChurning)
    return BadUsage("--churn and --churn-life would keep more than " +
                        std::to_string(kMaxChurning) + " threads alive",
                    app);
  // Comes last because it looks at the file system and needs the command and all paths settled.
  if (std::optional<std::string> strClash = OutputOverInput(opts)) return BadUsage(*strClash, app);
  return std::nullopt;
}

}  // namespace swhost
