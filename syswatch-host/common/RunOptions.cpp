// `run`'s options.
#include "syswatch-host/common/OptionKit.h"

#include <string>

#include "syswatch-host/common/MetricsAddress.h"
#include "syswatch-host/common/ThreadSampler.h"

namespace swhost {

namespace {

// Ends in a blank line, which sets it apart from kExitStatus, appended in AddRun.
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

// A CLI11 validator: an empty string accepts the value, other text is the error shown. The number
// parsed here is dropped, as the option converts the text for itself.
std::string CheckSeconds(const std::string& strValue) {
  double dSeconds = 0;
  if (ParseSeconds(strValue, dSeconds)) return std::string();
  // The cast prints the limit as a whole number, without the decimals to_string would add to a
  // double.
  return Quote(strValue) + " is not a positive decimal number of seconds up to " +
         std::to_string(static_cast<unsigned long>(kMaxSeconds));
}

void AddMetricsOptions(CLI::App& app, Options& opts) {
  // Kept because the options below are tied to it: CLI11 refuses --metrics-web-config when
  // --metrics is not given.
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

void AddHotThreadsOptions(CLI::App& app, Options& opts) {
  CLI::Option* pFile = AddPath(app, "--hot-threads", opts.strHotThreads,
                               "each time the module names a new busiest thread, and at the end,\n"
                               "sample the stacks of the table's busiest threads for a second and\n"
                               "append them to this file as folded stacks (flame-graph input)",
                               "FILE");
#if !SYSWATCH_HOTTHREADS
  // A build without the sampler still declares the option, with a further check on its value, so
  // that --hot-threads-top has an option to need in either build.
  pFile->check(Unavailable(kWithoutSampler));
#endif
  // Accepts 1 to 10, and only together with --hot-threads.
  AddCount(app, "--hot-threads-top", opts.nHotThreadsTop, 1, 10,
           "busiest threads of the table sampled for --hot-threads")
      ->needs(pFile);
}

}  // namespace

// Binds the options to fields of opts, which CLI11 fills in while it parses; opts must therefore
// outlive the parsing.
void AddRun(CLI::App& app, Options& opts) {
  CLI::App* pRun =
      app.add_subcommand("run", "run the module next to a workload, show what it does");
  pRun->footer(std::string(kRunFooter) + kExitStatus);
  // Called by CLI11 once this subcommand has been parsed, so declaring the options does not yet
  // choose a command.
  pRun->callback([&opts] { opts.eCommand = Command::Run; });
  AddModuleOption(*pRun, opts);
  // The help text and CheckSeconds both take the limit from kMaxSeconds, so the two agree.
  const std::string strMaxSeconds = std::to_string(static_cast<unsigned long>(kMaxSeconds));
  pRun->add_option("--duration", opts.dDuration,
                   "stop after this many seconds (at most " + strMaxSeconds + ")")
      ->type_name("SECONDS")
      ->check(CLI::Validator(CheckSeconds, ""));
  AddWorkloadOptions(*pRun, opts);
  pRun->add_flag("--no-view", opts.bNoView, "plain lines, also on a terminal");
  AddOutputOptions(*pRun, opts);
  AddMetricsOptions(*pRun, opts);
  AddHotThreadsOptions(*pRun, opts);
}

}  // namespace swhost
