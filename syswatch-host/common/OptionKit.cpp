/*
 * Builds the CLI11 options that several subcommands share and binds each to a field of the
 * caller's Options. The checks see the text as typed and return an empty string to accept it or
 * the reason to refuse it, and CLI11 runs them before it stores a value or calls an option's
 * function. The fields are held by reference, so opts must stay in place until parsing is over,
 * and its defaults must be set beforehand because the help texts are made from them here.
 */
#include "syswatch-host/common/OptionKit.h"

#include <limits>
#include <vector>

#include "syswatch-host/common/Schedule.h"

namespace swhost {

const char kExitStatus[] =
    "Exit status: 0 done (also when a request gets no answer); 1 the module could\n"
    "not be loaded or started, a thread could not be started, the body file could\n"
    "not be read or was too large, the replay could not be read, the trace, the plot\n"
    "or standard output could not be written, gnuplot failed, or --metrics could\n"
    "not listen or use its web configuration; 2 bad usage.";

namespace {

std::string CheckPath(const std::string& strValue) {
  return strValue.empty() ? "an empty path names no file" : std::string();
}

// Parses into a list that is thrown away, so that a bad schedule is refused with the parser's own
// reason before opts is touched.
std::string CheckSchedule(const std::string& strValue) {
  std::vector<hostsvc::LoadPhase> vecPhases;
  std::string strReason;
  return ParseLoadSchedule(strValue, vecPhases, strReason) ? std::string() : strReason;
}

}  // namespace

// Both bounds are accepted. With 0 to 6000, "6000" passes, while "6000.5", "-1" and "6e3" are
// refused, the last by ParseDecimal, which takes no exponent.
CLI::Validator DecimalIn(double dMin, double dMax) {
  return CLI::Validator(
      [dMin, dMax](const std::string& strValue) {
        double d = 0;
        if (ParseDecimal(strValue, d) && d >= dMin && d <= dMax) return std::string();
        return Quote(strValue) + " is not a decimal number from " + Decimal(dMin) + " to " +
               Decimal(dMax);
      },
      "");
}

CLI::Validator Unavailable(const char* pszWhy) {
  // Only the pointer is captured, so the text must live until parsing ends, as a string literal
  // does.
  return CLI::Validator([pszWhy](const std::string&) { return std::string(pszWhy); }, "");
}

CLI::Option* AddPath(CLI::App& app, const char* pszName, std::string& strPath, const char* pszHelp,
                     const char* pszType) {
  return app.add_option(pszName, strPath, pszHelp)
      ->type_name(pszType)
      ->check(CLI::Validator(CheckPath, ""));
}

void AddModuleOption(CLI::App& app, Options& opts) {
  AddPath(app, "--module", opts.strModule,
          "module file, a path (a name without a slash is in the working folder; default: the "
          "one beside this program or installed with it)",
          "PATH");
}

void AddWorkloadOptions(CLI::App& app, Options& opts) {
  // Cast to a whole number because to_string of the double would put 100000000.000000 into the
  // help.
  const std::string strMaxSeconds = std::to_string(static_cast<unsigned long>(kMaxSeconds));
  AddCount(app, "--threads", opts.nIdleThreads, 0, 10000, "idle threads");
  AddCount(app, "--busy", opts.nBusyThreads, 0, 1000, "busy threads");
  AddCount(app, "--busy-load", opts.nBusyLoad, 1, 100, "each busy thread's load, % of one CPU")
      ->type_name("PERCENT");
  app.add_option_function<std::string>(
         "--throttled-load",
         [&opts](const std::string& strText) {
           // The result is not looked at: CheckSchedule has already accepted this same text.
           std::string strReason;
           ParseLoadSchedule(strText, opts.vecThrottledLoad, strReason);
         },
         "throttled thread's demand before throttling, % of one CPU (0-100), or a\n"
         "repeating schedule PERCENT:SECONDS,... such as 100:60,0:60 (default 100;\n"
         "a phase lasts from 0.01 s to " +
             strMaxSeconds + " s)")
      ->type_name("LOAD")
      ->check(CLI::Validator(CheckSchedule, ""));
  // CLI11 converts the number itself, but only after DecimalIn has let the plain decimal form
  // through.
  app.add_option("--churn", opts.dChurnPerMinute,
                 "idle threads started a minute, on average, each ending after a while")
      ->capture_default_str()
      ->type_name("N")
      ->check(DecimalIn(0, 6000));
  // Each churn range is checked alone. Both at their most would mean 6000 / 60 * 86400 = 8,640,000
  // threads alive on average, so kMaxChurning, a bound on the product, is not enforced by these
  // two checks.
  app.add_option("--churn-life", opts.dChurnLife,
                 "seconds a churning thread lives, on average (evenly spread up to twice that)")
      ->capture_default_str()
      ->type_name("SECONDS")
      ->check(DecimalIn(1, 86400));
  // The whole range of the type is allowed, so of digits-only texts just those that overflow it
  // are refused.
  AddCount(app, "--seed", opts.nSeed, 0, std::numeric_limits<unsigned long>::max(),
           "seed of the churn's randomness");
  app.add_flag("--idle-first", opts.bIdleFirst,
               "start the idle threads first, then the busy ones, then the throttled\n"
               "one (default: the throttled thread first, idle ones last)");
}

void AddOutputOptions(CLI::App& app, Options& opts) {
  AddPath(app, "--trace", opts.strTrace, "write one CSV row a second to this file", "FILE.csv");
  AddPath(app, "--plot", opts.strPlot,
          "at the end, draw the trace with gnuplot (its rows wait in a\n"
          "temporary file meanwhile, not in memory)",
          "FILE.png");
}

void AddMetricsThreadsOption(CLI::App& app, Options& opts, CLI::Option* pNeeds) {
  // Static, so that the functions below can use the map without capturing it, after this call has
  // returned.
  static const std::map<std::string, swexport::PerThread> kWhich = {
      {"all", swexport::PerThread::All},
      {"busiest", swexport::PerThread::Busiest},
      {"none", swexport::PerThread::None}};
  // The lookup with at() cannot throw, since the check lets only the map's keys through. Given
  // without pNeeds, the option is a usage error.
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

}  // namespace swhost
