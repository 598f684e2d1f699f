// The parts of the command line that more than one subcommand shares, and
// each subcommand's options (in a file of its own: RunOptions.cpp,
// SimulateOptions.cpp, SendOptions.cpp, CheckHostOptions.cpp). ParseOptions
// (CommandLine.cpp) puts them together.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

#include "syswatch-host/common/Console.h"
#include "syswatch-host/common/Numbers.h"
#include "syswatch-host/common/Options.h"

namespace swhost {

// The exit statuses, as every usage's footer ends.
extern const char kExitStatus[];

// A plain decimal number from dMin to dMax.
CLI::Validator DecimalIn(double dMin, double dMax);
// Refuses every value, saying pszWhy: an option of a part this program is
// built without.
CLI::Validator Unavailable(const char* pszWhy);

// An option that names a file: never an empty one.
CLI::Option* AddPath(CLI::App& app, const char* pszName, std::string& strPath, const char* pszHelp,
                     const char* pszType);

// A count in decimal digits only: CLI11's own reading would take 010 as
// octal and 0x10 as hex. The range and the default go into the help.
template <typename T>
CLI::Option* AddCount(CLI::App& app, const std::string& strName, T& nTarget, unsigned long nMin,
                      unsigned long nMax, const std::string& strWhat) {
  std::string strRange = std::to_string(nMin) + "-" + std::to_string(nMax);
  return app
      .add_option_function<std::string>(
          strName,
          [&nTarget, nMin, nMax](const std::string& strText) {
            unsigned long n = 0;
            if (ParseCount(strText, nMin, nMax, n)) nTarget = static_cast<T>(n);
          },
          strWhat + ", " + strRange + " (default " + std::to_string(nTarget) + ")")
      ->type_name("N")
      ->check(CLI::Validator(
          [nMin, nMax](const std::string& strText) {
            unsigned long n = 0;
            if (ParseCount(strText, nMin, nMax, n)) return std::string();
            return Quote(strText) + " is not a decimal number from " + std::to_string(nMin) +
                   " to " + std::to_string(nMax);
          },
          ""));
}

void AddModuleOption(CLI::App& app, Options& opts);
// The workload of `run`, also simulated by `simulate`.
void AddWorkloadOptions(CLI::App& app, Options& opts);
// The trace and the plot.
void AddOutputOptions(CLI::App& app, Options& opts);
// --metrics-threads, which needs pNeeds.
void AddMetricsThreadsOption(CLI::App& app, Options& opts, CLI::Option* pNeeds);

// Each subcommand, with its options.
void AddRun(CLI::App& app, Options& opts);
void AddSimulate(CLI::App& app, Options& opts);
void AddSend(CLI::App& app, Options& opts);
void AddCheckHost(CLI::App& app, Options& opts);

}  // namespace swhost
