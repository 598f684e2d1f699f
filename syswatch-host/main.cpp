// syswatch-host: the reference host program. It links the host services,
// loads the SysWatch module with dlopen and drives it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "hostsvc/DescriptorBudget.h"
#include "hostsvc/ErrnoText.h"
#include "syswatch-host/checkhost/CheckHostCommand.h"
#include "syswatch-host/common/Console.h"
#include "syswatch-host/common/Options.h"
#include "syswatch-host/run/RunCommand.h"
#include "syswatch-host/send/SendCommand.h"
#include "syswatch-host/simulate/SimulateCommand.h"

namespace {

// Holds descriptors 0 to 2 open, so that no file the program opens later
// takes one of their numbers. One that was closed gets /dev/null opened for
// reading only: reads see an end, writes fail as on a closed descriptor.
void HoldStandardDescriptors() {
  for (int nFd = 0; nFd <= 2; ++nFd) {
    if (fcntl(nFd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: nFd itself, as the lower ones are open.
    if (open("/dev/null", O_RDONLY) != nFd) _exit(swhost::kExitFailed);
  }
}

// Flushes and closes standard output, and waits for what its writer and
// standard error's have queued. nStatus when all was written; else says why
// and returns kExitFailed (or nStatus when that is a failure already).
int FinishStandardOutput(int nStatus) {
  // The writers first: closing standard output would fail their writes.
  int nWriterError = 0;
  const bool bAllWritten = swhost::EndStandardStreams(nWriterError);
  // A stream that failed before keeps its error flag, but flushing again
  // fails only when glibc kept bytes; else the reason is the earlier call's.
  bool bFailed = fflush(stdout) != 0;
  int nError = errno;
  if (!bFailed && ferror(stdout)) {
    bFailed = true;
    nError = swhost::StandardOutputError() ? swhost::StandardOutputError() : EIO;
  }
  // Text left unwritten may have a write under way on the descriptor: it
  // stays open until the process ends, and no file takes its number.
  if (nWriterError != EAGAIN && fclose(stdout) != 0 && !bFailed) {
    bFailed = true;
    nError = errno;
  }
  if (!bFailed && nWriterError != 0) {
    bFailed = true;
    nError = nWriterError;
  }
  if (bFailed)
    swhost::Say(std::string("cannot write standard output: ") +
                (nError == EAGAIN ? "nobody read it" : hostsvc::ErrnoText(nError)));
  if (!bFailed && bAllWritten) return nStatus;
  return nStatus == swhost::kExitOk ? swhost::kExitFailed : nStatus;
}

int Dispatch(const swhost::Options& opts) {
  switch (opts.eCommand) {
    case swhost::Command::Send: return swhost::SendCommand(opts);
    case swhost::Command::Simulate: return swhost::SimulateCommand(opts);
    case swhost::Command::CheckHost: return swhost::CheckHostCommand(opts);
    case swhost::Command::Run: break;
  }
  return swhost::RunCommand(opts);
}

int Command(int argc, char** argv) {
  swhost::Options opts;
  if (std::optional<int> nExit = swhost::ParseOptions(argc, argv, opts)) return *nExit;
  try {
    return Dispatch(opts);
  } catch (const std::system_error& e) {
    // A thread that could not be created; what was started has been
    // stopped on the way here.
    swhost::Say(std::string("cannot start a thread: ") + e.code().message());
    return swhost::kExitFailed;
  }
}

}  // namespace

int main(int argc, char** argv) {
  HoldStandardDescriptors();
  // The host library keeps a share of the soft limit of stat files open for
  // the module's scans (hostsvc/DescriptorBudget.h): a share of the hard limit
  // holds every thread's of a large process.
  hostsvc::RaiseDescriptorLimit();
  // A reader that goes away (`| head`) must not end the program before it
  // has stopped the module; the write fails instead, and the exit says so.
  signal(SIGPIPE, SIG_IGN);
  return FinishStandardOutput(Command(argc, argv));
}
