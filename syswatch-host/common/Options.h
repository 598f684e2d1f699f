// The command line: subcommands and their options, with their bounds. The
// exit statuses and the messages are in Console.h.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "exporter/PerThread.h"
#include "hostsvc/Throttle.h"

namespace swhost {

enum class Command { Run, Send, Simulate, CheckHost };

struct Options {
  Command eCommand = Command::Run;
  std::string strModule;  // empty: the module built beside the program

  // run
  std::optional<double> dDuration;  // seconds; none: until a signal
  unsigned int nIdleThreads = 4;
  unsigned int nBusyThreads = 0;
  unsigned int nBusyLoad = 50;  // percent of one CPU, each busy thread
  std::vector<hostsvc::LoadPhase> vecThrottledLoad{{100, 0}};
  bool bIdleFirst = false;          // idle threads started before the busy and throttled ones
  double dChurnPerMinute = 0;       // idle threads started a minute, on average
  double dChurnLife = 60;           // seconds each lives, on average
  unsigned long nSeed = 1;          // of the churn's draws
  bool bNoView = false;             // plain lines even on a terminal
  std::string strTrace;             // CSV file; empty: none
  std::string strPlot;              // PNG file; empty: none
  std::string strMetrics;           // ADDRESS:PORT to serve /metrics on; empty: none
  std::string strMetricsWebConfig;  // its TLS and basic auth; empty: plain HTTP
  swexport::PerThread eMetricsThreads = swexport::PerThread::All;  // the per-thread series
  std::string strHotThreads;        // folded stacks of the busiest threads; empty: none
  unsigned int nHotThreadsTop = 3;  // how many of the table's busiest are sampled

  // simulate, with the workload and outputs of run; dDuration in virtual
  // seconds (none: 600, or the replay's length)
  std::string strReplay;  // CSV of the throttled thread's demand; empty: none
  // What each of the module's reads of a stat file takes, microseconds;
  // none: the replay's, else kDefaultReadCostUs.
  std::optional<double> dReadCostUs;
  std::string strOpenMetrics;  // OpenMetrics file of the whole run; empty: none
  // When the run starts, seconds since 1970 (none: now), and the virtual
  // seconds between the moments the file holds.
  std::optional<double> dOpenMetricsStart;
  double dOpenMetricsStep = 15;
  // Runs, each with its own draw of what the machine leaves to chance (run 1
  // draws none), as many at a time as nJobs (0: the cores it may use); the
  // run that the trace, the OpenMetrics file and the lines told show.
  // The cores the simulated process's threads share (0: as many as they want).
  unsigned int nCpus = 0;
  unsigned long nRuns = 1;
  unsigned long nJobs = 0;
  unsigned long nTraceRun = 1;
  std::string strOutcomes;  // CSV of each run's ratio changes; empty: none
  // Not for people: only this run, its ratio changes on standard output, for
  // the program that runs the others (0: not so), whose process id is
  // nOnlyRunFor: the run ends once that one has.
  unsigned long nOnlyRun = 0;
  unsigned long nOnlyRunFor = 0;
  std::vector<std::string> vecArgs;  // the command line as given, after the program

  // send
  std::string strType = "T_MSG_SYS_INFO";
  std::optional<std::string> strBody;
  std::optional<std::string> strBodyFile;     // "-": standard input
  unsigned long nMaxBodyBytes = 256ul << 20;  // the body file's bound

  // check-host: the host program, then libraries it loads before the module
  std::vector<std::string> vecHostPaths;
};

// The most --max-body-bytes may be set to.
constexpr unsigned long kMaxBodyBytesLimit = 1ul << 40;
// The longest simulation: a week of virtual time.
constexpr double kMaxSimulatedSeconds = 7 * 24 * 3600;
// The most churning threads alive on average (--churn / 60 * --churn-life).
constexpr int kMaxChurning = 1000;
// A read of a thread's stat file by the module: how much longer it makes a
// busy pass, and of that the SysWatch thread's CPU time, as measured with
// `run --threads 10000 --busy 1` pinned to 2 cores of a shared x86-64
// machine (busy passes of 5.37 s over the 2 x 10011 reads they make); its
// CPU measured again once the host library kept the stat files open: 119 ms
// a busy pass with 10,000 threads, 37 ms with 3,000 (6.0 and 6.2 us a read),
// while 200 s of passes lasted as the clock's cost gives them (37 passes at
// 10,000 threads, as simulated; at 3,000 the 38th 1 s later than
// simulated). And the most --read-cost, which sets both, takes.
constexpr double kDefaultReadCostUs = 18;
constexpr double kDefaultReadCpuUs = 6;
constexpr double kMaxReadCostUs = 1000;
// The most runs of one simulation, and the most at a time.
constexpr unsigned long kMaxRuns = 10000;
constexpr unsigned long kMaxJobs = 1024;
// The latest --openmetrics-start: the year 3000.
constexpr double kMaxOpenMetricsStart = 32503680000;

// An output file that the command line names: its option, what messages
// call it ("cannot write trace 'PATH'"), and its path (empty: not asked for).
struct OutputFileOption {
  const char* pszOption;
  const char* pszWhat;
  const std::string* pstrPath;
};
// The output files of run and simulate, in opts.
std::vector<OutputFileOption> OutputFileOptions(const Options& opts);

// Fills opts from the command line. Returns the exit status when the program
// is to end now (help printed: kExitOk; bad usage, reported with the usage
// on standard error: kExitUsage), or nothing when the command is to run.
std::optional<int> ParseOptions(int argc, const char* const* argv, Options& opts);

}  // namespace swhost
