// `check-host`'s options.
#include "syswatch-host/common/OptionKit.h"

namespace swhost {

namespace {

// Help text printed below the option list, with its line breaks set by hand. The doubled backslash
// makes the help show \xNN literally.
const char kCheckHostFooter[] =
    "Reads the module file and the host's files, loads and runs nothing. The host is\n"
    "PATH, the host program, with every library it names found as the dynamic loader\n"
    "finds it (RPATH, LD_LIBRARY_PATH, RUNPATH, ld.so.cache, the system directories);\n"
    "further PATHs are libraries the host loads with RTLD_GLOBAL before the module.\n"
    "Prints first each library not found or that cannot be loaded (the file that\n"
    "stops the loader, and why): what it would define is unknown, so what is missing\n"
    "besides may follow from it; then each symbol that nothing binds, first those\n"
    "the module takes from its host, then any other, with its version and the file\n"
    "that needs it; each symbol version not defined, and one summary line. Bytes of\n"
    "names and paths outside printable ASCII, and the backslash, show as \\xNN.\n\n"
    "Exit status: 0 the host defines every symbol; 1 symbols, libraries or versions\n"
    "are missing; 2 bad usage, or a file that cannot be read as an x86-64 ELF file.";

}  // namespace

// Registers the subcommand on the app that ParseOptions builds. Parsing writes straight into opts,
// held by reference, so opts must outlive the parse.
void AddCheckHost(CLI::App& app, Options& opts) {
  CLI::App* pCheck = app.add_subcommand(
      "check-host", "tell which symbols the module needs that a host does not define");
  pCheck->footer(kCheckHostFooter);
  // Runs only when this subcommand was the one parsed; ParseOptions reads eCommand for the checks
  // that follow.
  pCheck->callback([&opts] { opts.eCommand = Command::CheckHost; });
  AddModuleOption(*pCheck, opts);
  // TakeAll overrides the app-wide TakeLast, which would drop earlier paths: "prog liba.so
  // libb.so" must give all three, in order, since the first is the program.
  pCheck->add_option("PATH", opts.vecHostPaths, "the host program, then libraries it loads")
      ->type_name("")
      ->required()
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

}  // namespace swhost
