// A program whose one busy thread spends known shares of its time in five
// functions, for comparing the hot-threads sampler with the kernel's
// profiler (bench/hotthreads_perf.py). Built with frame pointers and
// without. `hot_workload SECONDS [--sample]` prints the thread's id, lets it
// run a second (with --sample, sampled: the first sampling reads the
// process's symbols, the later ones reuse them), then for SECONDS either
// samples it with the sampler or only waits (while perf records it), and
// prints one JSON line: the rounds the thread made, its CPU time and the
// process's over those seconds, the process's CPU beyond the thread's in the
// first second, and with --sample the sampler's share of each running
// function.
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "hotthreads/Sampler.h"

#if defined(__clang__)
#define KEEP __attribute__((noinline))
#else
#define KEEP __attribute__((noipa))
#endif

namespace {

constexpr uint64_t kUnit = 997;

// Five spins that cost the same per iteration, told apart by their
// constants; a round gives them 40, 25, 15, 12 and 8 units.
#define SPIN(name, mul, add)                              \
  KEEP uint64_t name(uint64_t nRounds, uint64_t nValue) { \
    for (uint64_t i = 0; i < nRounds; ++i) {              \
      nValue = nValue * (mul) + (add);                    \
      asm volatile("" : "+r"(nValue));                    \
    }                                                     \
    return nValue;                                        \
  }
SPIN(Parse, 6364136223846793005u, 1442695040888963407u)
SPIN(Hash, 2862933555777941757u, 3037000493u)
SPIN(Encode, 3202034522624059733u, 1u)
SPIN(Compress, 3935559000370003845u, 2691343689449507681u)
SPIN(Checksum, 2685821657736338717u, 7u)
#undef SPIN

KEEP uint64_t Round(uint64_t nValue) {
  nValue = Parse(40 * kUnit, nValue);
  nValue = Hash(25 * kUnit, nValue);
  nValue = Encode(15 * kUnit, nValue);
  nValue = Compress(12 * kUnit, nValue);
  return Checksum(8 * kUnit, nValue);
}

std::atomic<bool> g_bStop{false};
std::atomic<uint64_t> g_nRounds{0};
std::atomic<uint64_t> g_nSink{0};

KEEP void Work() {
  uint64_t nValue = 1;
  while (!g_bStop.load(std::memory_order_relaxed)) {
    nValue = Round(nValue);
    g_nRounds.fetch_add(1, std::memory_order_relaxed);
  }
  g_nSink.store(nValue);
}

uint64_t CpuNs(clockid_t nClock) {
  struct timespec now {};
  clock_gettime(nClock, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace

int main(int argc, char** argv) {
  const int nSeconds = argc >= 2 ? atoi(argv[1]) : 0;
  const bool bSample = argc >= 3 && strcmp(argv[2], "--sample") == 0;
  if (nSeconds <= 0 || nSeconds > 60 || (argc >= 3 && !bSample) || argc > 3) {
    fprintf(stderr, "usage: hot_workload SECONDS(1-60) [--sample]\n");
    return 2;
  }
  std::atomic<long> nTid{0};
  std::thread worker([&nTid] {
    nTid.store(static_cast<long>(syscall(SYS_gettid)));
    Work();
  });
  while (nTid.load() == 0) std::this_thread::yield();
  printf("tid %ld\n", nTid.load());
  fflush(stdout);
  clockid_t nThreadClock;
  pthread_getcpuclockid(worker.native_handle(), &nThreadClock);
  const uint64_t nFirstThread0 = CpuNs(nThreadClock);
  const uint64_t nFirstProcess0 = CpuNs(CLOCK_PROCESS_CPUTIME_ID);
  if (bSample) {
    hotthreads::CSampleRequest request;
    request.lTids = {nTid.load()};
    std::vector<hotthreads::CThreadProfile> lProfiles;
    std::string strError;
    hotthreads::SampleThreads(request, hotthreads::CSamplerOptions(), lProfiles, strError);
  } else {
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  const uint64_t nFirstNs =
      (CpuNs(CLOCK_PROCESS_CPUTIME_ID) - nFirstProcess0) - (CpuNs(nThreadClock) - nFirstThread0);
  const uint64_t nThread0 = CpuNs(nThreadClock);
  const uint64_t nProcess0 = CpuNs(CLOCK_PROCESS_CPUTIME_ID);
  const uint64_t nRounds0 = g_nRounds.load();
  std::map<std::string, uint64_t> shares;
  uint64_t nSamples = 0;
  if (bSample) {
    hotthreads::CSampleRequest request;
    request.lTids = {nTid.load()};
    request.nDurationMs = static_cast<unsigned>(nSeconds) * 1000u;
    std::vector<hotthreads::CThreadProfile> lProfiles;
    std::string strError;
    if (!hotthreads::SampleThreads(request, hotthreads::CSamplerOptions(), lProfiles, strError)) {
      fprintf(stderr, "hot_workload: %s\n", strError.c_str());
      return 1;
    }
    for (const hotthreads::CStack& stack : lProfiles[0].lStacks) {
      if (!stack.lFrames.empty()) shares[stack.lFrames.back().strFunction] += stack.nCount;
    }
    nSamples = lProfiles[0].nSamples;
  } else {
    std::this_thread::sleep_for(std::chrono::seconds(nSeconds));
  }
  const uint64_t nRounds = g_nRounds.load() - nRounds0;
  const uint64_t nThreadNs = CpuNs(nThreadClock) - nThread0;
  const uint64_t nProcessNs = CpuNs(CLOCK_PROCESS_CPUTIME_ID) - nProcess0;
  g_bStop.store(true);
  worker.join();
  printf(
      "{\"rounds\":%llu,\"thread_cpu_ns\":%llu,\"process_cpu_ns\":%llu,\"first_ns\":%llu,"
      "\"samples\":%llu,\"shares\":{",
      static_cast<unsigned long long>(nRounds), static_cast<unsigned long long>(nThreadNs),
      static_cast<unsigned long long>(nProcessNs), static_cast<unsigned long long>(nFirstNs),
      static_cast<unsigned long long>(nSamples));
  const char* pszComma = "";
  for (const auto& [strName, nCount] : shares) {
    printf("%s\"%s\":%.2f", pszComma, strName.c_str(),
           100.0 * static_cast<double>(nCount) / static_cast<double>(nSamples));
    pszComma = ",";
  }
  printf("}}\n");
  return 0;
}
