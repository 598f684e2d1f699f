// A host process for bench/peers.py: it runs N idle threads and, for each
// line "scan" on standard input, samples its threads once with the module's
// CSysInfo::GetCurrProcCpuUsageInfo (the reference host services, the real
// 2000 ms sleep) and takes two floor scans, then prints the CPU time that
// each cost this thread: "module_us <us> seen <threads> floor_us <us>".
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <list>
#include <string>

#include "bench/Floor.h"
#include "bench/IdleThreads.h"
#include "sysinfo/SysInfo.h"

namespace {

double ThreadCpuUs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

void Scan() {
  std::list<CThreadCpuUsageInfo> lUsage;
  const double dStart = ThreadCpuUs();
  CSysInfo::GetCurrProcCpuUsageInfo(lUsage);
  const double dModule = ThreadCpuUs() - dStart;
  unsigned long nTicks;
  const double dFloorStart = ThreadCpuUs();
  bench::FloorScan(nTicks);
  bench::FloorScan(nTicks);
  const double dFloor = ThreadCpuUs() - dFloorStart;
  printf("module_us %.1f seen %zu floor_us %.1f\n", dModule, lUsage.size(), dFloor);
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s THREADS\n", argv[0]);
    return 2;
  }
  bench::IdleThreads threads;
  if (!threads.Resize(strtoul(argv[1], nullptr, 10))) {
    fprintf(stderr, "could not start %s threads\n", argv[1]);
    return 1;
  }
  printf("ready %d\n", getpid());
  fflush(stdout);
  std::string strLine;
  while (std::getline(std::cin, strLine) && strLine == "scan") Scan();
  return 0;
}
