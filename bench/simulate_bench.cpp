// `syswatch-host simulate` of one virtual hour: the CPU time (user + system)
// of the program, as the kernel counts it for the child. Reported as the
// iteration's manual time. The workloads: the default one, and many threads
// (idle, churning, both), whose cost grows with the threads that each pass
// lists and reads twice.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <string>
#include <vector>

extern char** environ;

namespace {

void SimulateHour(benchmark::State& state) {
  std::vector<std::string> lArgs = {SYSWATCH_HOST_PATH, "simulate",
                                    "--duration",       "3600",
                                    "--trace",          "/dev/null",
                                    "--threads",        std::to_string(state.range(0)),
                                    "--churn",          std::to_string(state.range(1))};
  std::vector<char*> argv;
  argv.reserve(lArgs.size() + 1);
  for (std::string& strArg : lArgs) argv.push_back(strArg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t nPid = 0;
    if (posix_spawn(&nPid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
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

// The default workload (4 idle threads, no churn), then many threads.
BENCHMARK(SimulateHour)
    ->Name("simulate")
    ->ArgNames({"threads", "churn"})
    ->Args({4, 0})
    ->Args({1000, 0})
    ->Args({4, 600})
    ->Args({1000, 600})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
