// `syswatch-host simulate` of one virtual hour: the CPU time (user + system)
// of the program, as the kernel counts it for the child. Reported as the
// iteration's manual time. The workloads: the default one, and many threads
// (idle, churning, both), whose cost grows with the threads that each pass
// lists and reads twice. And --runs: the wall time of one run and of fifty.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Runs the program with lArgs once per iteration, its output thrown away;
// each iteration's manual time is what fnTime makes of its wall time and
// its CPU time (user + system, its own runs' included), in seconds.
template <class Fn>
void RunProgram(benchmark::State& state, std::vector<std::string> lArgs, Fn fnTime) {
  std::vector<char*> argv;
  argv.reserve(lArgs.size() + 1);
  for (std::string& strArg : lArgs) argv.push_back(strArg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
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
    const double dWall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double dCpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 +
                        usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
    state.SetIterationTime(fnTime(dWall, dCpu));
  }
  posix_spawn_file_actions_destroy(&actions);
}

void SimulateHour(benchmark::State& state) {
  RunProgram(
      state,
      {SYSWATCH_HOST_PATH, "simulate", "--duration", "3600", "--trace", "/dev/null", "--threads",
       std::to_string(state.range(0)), "--churn", std::to_string(state.range(1))},
      [](double, double dCpu) { return dCpu; });
}

// --runs N of 240 s at the busy line, two at a time (on a machine of two
// cores, as many as it has): the wall time until the outcomes are told, and
// the CPU time of all runs as a counter.
void SimulateRuns(benchmark::State& state) {
  double dCpuSum = 0;
  RunProgram(state,
             {SYSWATCH_HOST_PATH, "simulate", "--duration", "240", "--busy", "0",
              "--throttled-load", "23", "--runs", std::to_string(state.range(0)), "--jobs", "2"},
             [&dCpuSum](double dWall, double dCpu) {
               dCpuSum += dCpu;
               return dWall;
             });
  state.counters["cpu_s"] = benchmark::Counter(dCpuSum, benchmark::Counter::kAvgIterations);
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

// One run (the single run of old), then fifty.
BENCHMARK(SimulateRuns)
    ->Name("simulate_runs")
    ->ArgNames({"runs"})
    ->Args({1})
    ->Args({50})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
