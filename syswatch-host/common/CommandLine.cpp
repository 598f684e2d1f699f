// ParseOptions: the subcommands put together, and the checks that span
// options.
#include <sys/stat.h>

#include <filesystem>
#include <iostream>
#include <iterator>
#include <vector>

#include "syswatch-host/common/ModuleLoader.h"
#include "syswatch-host/common/OptionKit.h"
#include "syswatch-host/common/Trace.h"

namespace swhost {

namespace {

// Whether the two paths name one file, also through other spellings or links.
bool SameFile(const std::string& strA, const std::string& strB) {
  namespace fs = std::filesystem;
  std::error_code error;
  if (fs::equivalent(strA, strB, error)) return true;
  fs::path a = fs::weakly_canonical(fs::absolute(strA, error), error);
  if (error) return false;
  fs::path b = fs::weakly_canonical(fs::absolute(strB, error), error);
  return !error && a == b;
}

// Why an output would overwrite a file the command reads (the module, the
// replay) or runs from, or another output, or mix a picture into standard
// output or error, if it would.
std::optional<std::string> OutputOverInput(const Options& opts) {
  if (opts.eCommand != Command::Run && opts.eCommand != Command::Simulate) return std::nullopt;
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
    for (const auto& [pszInput, pstrInput] : inputs)
      if (!pstrInput->empty() && SameFile(*pstrOutput, *pstrInput))
        return std::string(pszOption) + " names " + pszInput;
    if (std::optional<std::string> strLoaded = LoadedFileAt(*pstrOutput))
      return std::string(pszOption) + " names a file this program runs from, " + Quote(*strLoaded);
    for (auto other = std::next(it); other != vecOutputs.end(); ++other)
      if (!other->pstrPath->empty() && SameFile(*pstrOutput, *other->pstrPath))
        return std::string(pszOption) + " and " + other->pszOption + " name the same file";
  }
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

// The usage of the subcommand that was being read (the app's when none).
std::string UsageOf(const CLI::App& app) {
  for (const CLI::App* pSub : app.get_subcommands()) return pSub->help(app.get_name());
  return app.help();
}

int BadUsage(const std::string& strWhat, const CLI::App& app) {
  std::cerr << "syswatch-host: " << Printable(strWhat) << "\n\n" << UsageOf(app);
  return kExitUsage;
}

// Options without a subcommand belong to `run`, but for the program's own
// --help and --version. CLI11 reads the arguments from the back of the vector.
std::vector<std::string> ArgsFor(int argc, const char* const* argv) {
  std::vector<std::string> vecArgs(argv + 1, argv + argc);
  bool bAppFlag = !vecArgs.empty() &&
                  (vecArgs[0] == "-h" || vecArgs[0] == "--help" || vecArgs[0] == "--version");
  if (vecArgs.empty() || (vecArgs[0][0] == '-' && !bAppFlag))
    vecArgs.insert(vecArgs.begin(), "run");
  return {vecArgs.rbegin(), vecArgs.rend()};
}

}  // namespace

std::optional<int> ParseOptions(int argc, const char* const* argv, Options& opts) {
  CLI::App app("Loads the SysWatch module into this process and drives it.", "syswatch-host");
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.footer(std::string("\nThe subcommand comes first; without one, `run` runs.\n") + kExitStatus);
  app.require_subcommand(1);
  app.set_version_flag("--version", "syswatch-host " SYSWATCH_VERSION);
  AddRun(app, opts);
  AddSimulate(app, opts);
  AddSend(app, opts);
  AddCheckHost(app, opts);
  opts.vecArgs.assign(argv + 1, argv + argc);
  std::vector<std::string> vecArgs = ArgsFor(argc, argv);
  const std::string& strFirst = vecArgs.back();
  auto named = [&strFirst](const CLI::App* pSub) { return pSub->check_name(strFirst); };
  if (strFirst[0] != '-' && app.get_subcommands(named).empty())
    return BadUsage("unknown subcommand " + Quote(strFirst), app);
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
  if ((opts.eCommand == Command::Simulate || opts.eCommand == Command::Run) &&
      opts.dChurnPerMinute / 60 * opts.dChurnLife > kMaxChurning)
    return BadUsage("--churn and --churn-life would keep more than " +
                        std::to_string(kMaxChurning) + " threads alive",
                    app);
  if (opts.eCommand == Command::Simulate && opts.nTraceRun > opts.nRuns)
    return BadUsage("--trace-run " + std::to_string(opts.nTraceRun) + " is beyond --runs " +
                        std::to_string(opts.nRuns),
                    app);
  if (std::optional<std::string> strClash = OutputOverInput(opts)) return BadUsage(*strClash, app);
  return std::nullopt;
}

}  // namespace swhost
