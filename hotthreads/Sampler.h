// The hot-threads sampler: samples the user-space stacks of threads of this
// process and returns, per thread, its CPU time over the interval and its
// stacks, symbolised, folded and counted. For a host to link beside the host
// library; the module never links it.
//
// Each sampled thread gets a timer on its own CPU clock that signals that
// thread alone, so a thread that waits (poll, a sleep) costs nothing and is
// not interrupted. The handler copies the interrupted registers and the top
// 4 KiB of the stack, and walks the frame-pointer chain, into buffers made
// before the timers start: it allocates nothing and takes no lock.
// Afterwards, on the calling thread, each sample is unwound in its copy by
// the code's call frame information (code without frame pointers too), the
// chain taken where that goes no further, and symbols looked up (libdw).
// One sampling runs at a time in the process; a second waits for it.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

namespace hotthreads {

constexpr unsigned kMaxThreads = 10;        // threads of one sampling
constexpr unsigned kMaxDurationMs = 60000;  // length of one sampling
constexpr unsigned kMaxRate = 1000;         // samples per CPU second
constexpr unsigned kMaxDepth = 512;         // frames of one stack
// The module's worker thread, which a signal would wake from its sleeps.
constexpr const char kModuleThreadName[] = "SysWatch";

struct CSamplerOptions {
  // The signal the timers send; while a sampling runs it is the sampler's,
  // and it is refused when the process has a handler of its own for it.
  int nSignal = SIGPROF;
  // Samples per second of each thread's own CPU time. The kernel checks CPU
  // timers once a clock tick; a sample that stands for several periods
  // counts for all of them.
  unsigned nRate = 100;
  // Frames kept of one stack, the running function first; a deeper stack
  // keeps that many and is marked cut.
  unsigned nMaxDepth = 128;
};

struct CFrame {
  std::string strFunction;  // demangled; "[unknown]" without a symbol
  std::string strFile;      // empty without debug information
  unsigned nLine = 0;
};

struct CStack {
  std::vector<CFrame> lFrames;  // outermost first, the running function last
  uint64_t nCount = 0;
  bool bTruncated = false;  // deeper than nMaxDepth: its outermost frames cut
  bool bBroken = false;     // the frame chain ended early: outer frames missing
};

struct CThreadProfile {
  long nTid = 0;
  std::string strName;
  std::string strRefused;       // why the thread was not sampled; empty when it was
  bool bEnded = false;          // ended while sampled: what it had until then
  uint64_t nCpuNs = 0;          // its CPU time over the interval
  uint64_t nSamples = 0;        // sampling periods counted, the stacks' counts summed
  uint64_t nLost = 0;           // periods that found the buffer full
  std::vector<CStack> lStacks;  // most counted first
};

struct CSampleRequest {
  std::vector<long> lTids;  // at most kMaxThreads; the rest are refused
  unsigned nDurationMs = 1000;
  // When not 0, the sampling ends early once every sampled thread that still
  // runs has that many samples.
  uint64_t nUntilSamples = 0;
};

// The name of thread nTid of this process, as the kernel has it; empty when
// there is no such thread.
std::string ThreadName(long nTid);

// Whether options are within the limits, and the signal free for the
// sampler to take now; false with one line in strError.
bool CheckOptions(const CSamplerOptions& options, std::string& strError);

// Samples the threads of request and appends one profile per thread id, in
// the order asked. False with one line in strError when nothing could be
// sampled for the process as a whole (options, the signal taken, timers);
// a thread that cannot be sampled gets its reason in strRefused. The
// module's "SysWatch" thread is always refused: a signal would cut its
// sleeps short.
bool SampleThreads(const CSampleRequest& request, const CSamplerOptions& options,
                   std::vector<CThreadProfile>& lProfiles, std::string& strError);

}  // namespace hotthreads
