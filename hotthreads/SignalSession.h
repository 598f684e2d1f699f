// One sampling's timers, signal handler and buffers: the part of the sampler
// that runs in a signal handler, on the sampled threads.
//
// Begin installs the handler and starts one timer per thread on that
// thread's CPU clock; the handler, on the thread the timer signals, walks the
// frame pointers of the interrupted code into the thread's buffer. End
// deletes the timers, waits until no handler runs, drops signals still
// pending and puts back the signal's previous action. The buffers are made
// before the handler is installed and only read after End; the handler
// reaches them through one atomic pointer to the session, and counts itself
// in and out, so that End knows when the buffers are the caller's again.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hotthreads/StackRanges.h"

namespace hotthreads {

enum : uint8_t {
  kStackTruncated = 1,  // the buffer's depth reached before the chain's end
  kStackBroken = 2,     // a frame pointer outside the stack: outer frames missing
};

// Words copied from the top of the interrupted stack (4 KiB), in which the
// frames of code without frame pointers are unwound afterwards by its call
// frame information.
constexpr uint32_t kStackCopyWords = 512;

// One thread's samples. The handler fills entry n of the arrays after
// taking n from nNext; entries from nCapacity on are only counted.
struct CThreadBuffer {
  pid_t nTid = 0;
  clockid_t nClock = 0;
  timer_t timer{};
  bool bTimer = false;
  uint32_t nCapacity = 0;
  uint32_t nDepth = 0;
  std::vector<uintptr_t> lPcs;    // nCapacity × nDepth, the running pc first
  std::vector<uint16_t> lLength;  // frames of each sample
  std::vector<uint8_t> lFlags;    // kStack* of each sample
  std::vector<uint32_t> lWeight;  // periods each sample stands for
  std::vector<uintptr_t> lSp;     // the interrupted stack pointer of each sample
  std::vector<uintptr_t> lFp;     // and its frame pointer register
  std::vector<uintptr_t> lStack;  // nCapacity × kStackCopyWords, from the stack pointer up
  std::vector<uint16_t> lCopied;  // words of lStack copied for each sample
  std::atomic<uint32_t> nNext{0};
  std::atomic<uint64_t> nLostWeight{0};

  // Samples written (at most nCapacity); after End.
  uint32_t Taken() const;
};

class CSignalSession {
 public:
  CSignalSession() = default;
  ~CSignalSession();  // ends the session if it runs

  // Takes nSignal, preallocates a buffer of nCapacity samples of nDepth
  // frames for each of lTids and starts their timers, one period every
  // nPeriodNs of the thread's CPU time. False with one line in strError when
  // the signal cannot be taken (the session then holds nothing); a thread
  // whose timer cannot be made keeps bTimer false and gets its errno in
  // lTimerErrno.
  bool Begin(int nSignal, const std::vector<pid_t>& lTids, uint64_t nPeriodNs, uint32_t nCapacity,
             uint32_t nDepth, std::vector<CRange> lRanges, std::vector<int>& lTimerErrno,
             std::string& strError);
  // Stops the timers and gives the signal back; the buffers stay readable.
  void End();

  std::vector<std::unique_ptr<CThreadBuffer>>& Buffers() { return m_lBuffers; }

  // Called by the handler only.
  void Record(int nSlot, int nOverrun, const ucontext_t& context);

 private:
  CSignalSession(const CSignalSession&) = delete;
  CSignalSession& operator=(const CSignalSession&) = delete;

  std::vector<std::unique_ptr<CThreadBuffer>> m_lBuffers;
  std::vector<CRange> m_lRanges;
  int m_nSignal = 0;
  struct sigaction m_previous {};
  bool m_bActive = false;
};

// Whether nSignal may serve the sampler: a signal that a process may catch
// and that no handler of the process holds now. False with one line.
bool CheckSignalFree(int nSignal, std::string& strError);

// The name of nSignal as "SIGPROF" or "SIGRTMIN+3".
std::string SignalName(int nSignal);

// The CPU clock of thread nTid of this process.
clockid_t ThreadCpuClock(pid_t nTid);

}  // namespace hotthreads
