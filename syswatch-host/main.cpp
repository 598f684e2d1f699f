// syswatch-host: the reference host program. It links the host services,
// loads the SysWatch module with dlopen and drives it.
#include <csignal>
#include <system_error>

#include "syswatch-host/CheckHostCommand.h"
#include "syswatch-host/Console.h"
#include "syswatch-host/Options.h"
#include "syswatch-host/RunCommand.h"
#include "syswatch-host/SendCommand.h"
#include "syswatch-host/SimulateCommand.h"

namespace {

int Dispatch(const host::Options& opts) {
  switch (opts.eCommand) {
    case host::Command::Send: return host::SendCommand(opts);
    case host::Command::Simulate: return host::SimulateCommand(opts);
    case host::Command::CheckHost: return host::CheckHostCommand(opts);
    case host::Command::Run: break;
  }
  return host::RunCommand(opts);
}

int Command(int argc, char** argv) {
  host::Options opts;
  if (std::optional<int> nExit = host::ParseOptions(argc, argv, opts)) return *nExit;
  try {
    return Dispatch(opts);
  } catch (const std::system_error& e) {
    // A thread that could not be created; what was started has been
    // stopped on the way here.
    host::Say(std::string("cannot start a thread: ") + e.code().message());
    return host::kExitFailed;
  }
}

}  // namespace

int main(int argc, char** argv) {
  host::HoldStandardDescriptors();
  // A reader that goes away (`| head`) must not end the program before it
  // has stopped the module; the write fails instead, and the exit says so.
  signal(SIGPIPE, SIG_IGN);
  return host::FinishStandardOutput(Command(argc, argv));
}
