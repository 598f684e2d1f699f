// `syswatch-host simulate` of one virtual hour with the default workload:
// the CPU time (user + system) of the program, as the kernel counts it for
// the child. Reported as the iteration's manual time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

extern char** environ;

namespace {

void SimulateHour(benchmark::State& state) {
  const std::string strSeconds = std::to_string(state.range(0));
  char* argv[] = {const_cast<char*>(SYSWATCH_HOST_PATH),
                  const_cast<char*>("simulate"),
                  const_cast<char*>("--duration"),
                  const_cast<char*>(strSeconds.c_str()),
                  const_cast<char*>("--trace"),
                  const_cast<char*>("/dev/null"),
                  nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t nPid = 0;
    if (posix_spawn(&nPid, argv[0], &actions, nullptr, argv, environ) != 0) {
      state.SkipWithError("syswatch-host could not be started");
      break;
    }
    int nStatus = 0;
    rusage usage{};
    if (wait4(nPid, &nStatus, 0, &usage) != nPid || !WIFEXITED(nStatus) ||
        WEXITSTATUS(nStatus) != 0) {
      state.SkipWithError("syswatch-host simulate failed");
      break;
    }
    const double dCpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 +
                        usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
    state.SetIterationTime(dCpu);
  }
  posix_spawn_file_actions_destroy(&actions);
}

BENCHMARK(SimulateHour)
    ->Name("simulate")
    ->ArgName("virtual_s")
    ->Arg(3600)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
