// syswatch-host: the reference host program. It links the host services,
// loads the SysWatch module with dlopen and drives it.
#include "syswatch-host/CheckHostCommand.h"
#include "syswatch-host/Options.h"
#include "syswatch-host/RunCommand.h"
#include "syswatch-host/SendCommand.h"

int main(int argc, char** argv) {
  host::Options opts;
  if (std::optional<int> nExit = host::ParseOptions(argc, argv, opts)) return *nExit;
  switch (opts.eCommand) {
    case host::Command::Send: return host::SendCommand(opts);
    case host::Command::CheckHost: return host::CheckHostCommand(opts);
    case host::Command::Run: break;
  }
  return host::RunCommand(opts);
}
