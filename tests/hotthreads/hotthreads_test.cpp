// The sampler on real threads of this process: what it refuses, what it
// leaves behind, and the stacks it finds.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hotthreads/Folded.h"
#include "hotthreads/Sampler.h"
#include "hotthreads/SignalSession.h"
#include "hotthreads/StackRanges.h"
#include "tests/hotthreads/Workload.h"

namespace {

using hotthreads::CFrame;
using hotthreads::CRange;
using hotthreads::CSampleRequest;
using hotthreads::CSamplerOptions;
using hotthreads::CStack;
using hotthreads::CThreadProfile;

long CurrentTid() { return static_cast<long>(syscall(SYS_gettid)); }

// A thread that runs body, named name, and publishes its id before.
class CTestThread {
 public:
  // Returns only once the id is published, which happens after the name is set. Tests can
  // therefore use Tid() at once, the sampler sees the right name, and pszName need not outlive the
  // constructor.
  CTestThread(const char* pszName, std::function<void()> body)
      : m_thread([this, pszName, body = std::move(body)] {
          pthread_setname_np(pthread_self(), pszName);
          m_nTid.store(CurrentTid());
          body();
        }) {
    while (m_nTid.load() == 0) std::this_thread::yield();
  }
  // Waits for the body to end, so whatever the body loops on must be released before the object
  // goes out of scope.
  ~CTestThread() { Join(); }
  long Tid() const { return m_nTid.load(); }
  // May be called more than once: after the first join the thread is no longer joinable and the
  // call does nothing. Tid() still gives the old id afterwards, which the refusal test uses as the
  // id of an ended thread.
  void Join() {
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  // Declared before m_thread so that it is initialised before the new thread stores into it.
  std::atomic<long> m_nTid{0};
  std::thread m_thread;
};

// A busy thread running the 70/30 loop with frame pointers until destroyed.
class CBusyThread {
 public:
  explicit CBusyThread(const char* pszName = "Busy")
      : m_thread(pszName, [this] { workload::fp::BusyLoop(m_bStop); }) {}
  // The flag has to be set before the join, or the join would wait forever for BusyLoop.
  ~CBusyThread() {
    m_bStop.store(true);
    m_thread.Join();
  }
  long Tid() const { return m_thread.Tid(); }
  std::atomic<bool>& Stop() { return m_bStop; }

 private:
  // Declared before m_thread, whose body reads it from the moment it starts.
  std::atomic<bool> m_bStop{false};
  CTestThread m_thread;
};

// Samples for a given time, with nUntilSamples left at its default; tests that wait for a number
// of samples fill in a request themselves.
bool Sample(const std::vector<long>& lTids, unsigned nDurationMs,
            std::vector<CThreadProfile>& lProfiles, std::string& strError,
            const CSamplerOptions& options = CSamplerOptions()) {
  CSampleRequest request;
  request.lTids = lTids;
  request.nDurationMs = nDurationMs;
  return hotthreads::SampleThreads(request, options, lProfiles, strError);
}

bool SignalHasDefaultAction(int nSignal) {
  struct sigaction action {};
  // A null new action only reads the present one. SA_SIGINFO is looked at first because sa_handler
  // may share its storage with sa_sigaction and means something only without that flag.
  sigaction(nSignal, nullptr, &action);
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_DFL;
}

// The timers of this process that /proc lists; -1 when the kernel does not.
int ProcessTimers() {
  std::ifstream timers("/proc/self/timers");
  // Where the file is missing, the counts before and after are both -1, so comparing them still
  // holds.
  if (!timers) return -1;
  int nCount = 0;
  std::string strLine;
  while (std::getline(timers, strLine)) nCount += strLine.compare(0, 3, "ID:") == 0;
  return nCount;
}

// Looks for a part of the name, so callers can leave out the parameter list.
bool HasFrame(const CStack& stack, const std::string& strPart) {
  for (const CFrame& frame : stack.lFrames) {
    if (frame.strFunction.find(strPart) != std::string::npos) return true;
  }
  return false;
}

// ---- the writable mappings ----

TEST(StackRanges, KeepsReadWriteMappingsInOrderAndSkipsWhatDoesNotRead) {
  // Three of these ten lines survive: the first rw-p one, the stack and the rwxp one at the end.
  // The others are not writable, end before they start, overlap a range already kept, or cannot be
  // parsed. Skipping overlaps keeps the ranges sorted and disjoint.
  const std::vector<std::string> lLines = {
      "55d0c0000000-55d0c0001000 r--p 00000000 08:01 123 /usr/bin/x",
      "55d0c0001000-55d0c0003000 rw-p 00000000 00:00 0",
      "7ffc00000000-7ffc00021000 rw-p 00000000 00:00 0 [stack]",
      "7ffc00021000-7ffc00020000 rw-p 00000000 00:00 0",  // ends before it starts
      "7ffc00000000-7ffc00030000 rw-p 00000000 00:00 0",  // overlaps the one before
      "zz-7ffd00000000 rw-p 00000000 00:00 0",
      "7ffd00000000 rw-p",
      "7ffd00000000-7ffd00001000 ---p 00000000 00:00 0",
      "",
      "7ffe00000000-7ffe00001000 rwxp 00000000 00:00 0",
  };
  std::vector<CRange> lRanges;
  hotthreads::ParseWritableRanges(lLines, lRanges);
  ASSERT_EQ(lRanges.size(), 3u);
  EXPECT_EQ(lRanges[0].nBegin, 0x55d0c0001000u);
  EXPECT_EQ(lRanges[1].nEnd, 0x7ffc00021000u);
  EXPECT_EQ(lRanges[2].nBegin, 0x7ffe00000000u);

  // The ranges are half open: 0x55d0c0002fff is the last address inside the first one, and its
  // end, 0x55d0c0003000, belongs to none. Address 0 and one beyond the last range find nothing
  // either.
  struct {
    uintptr_t nAddr;
    int nRange;  // -1: none
  } const cases[] = {
      {0x55d0c0000fffu, -1}, {0x55d0c0001000u, 0}, {0x55d0c0002fffu, 0},  {0x55d0c0003000u, -1},
      {0x7ffc00020ff8u, 1},  {0x7ffe00000800u, 2}, {0x7fff00000000u, -1}, {0u, -1}};
  for (const auto& c : cases) {
    const CRange* pRange = hotthreads::FindRange(lRanges.data(), lRanges.size(), c.nAddr);
    EXPECT_EQ(pRange == nullptr ? -1 : pRange - lRanges.data(), c.nRange) << std::hex << c.nAddr;
  }
  EXPECT_EQ(hotthreads::FindRange(nullptr, 0, 0x1000), nullptr);
  // The code's mappings, by which the symbols read are kept or read again.
  EXPECT_EQ(hotthreads::CodeMappings(lLines), "7ffe00000000-7ffe00001000 rwxp 00000000 00:00 0\n");
  // Lines are chosen by the x in their second field and kept word for word, without reading the
  // addresses: "1 r-x" stays though it has no proper range, while a lone "x" has no second field
  // and goes.
  EXPECT_EQ(hotthreads::CodeMappings({"1000-2000 r-xp 0 08:01 5 /lib/a.so", "x", "1 r-x"}),
            "1000-2000 r-xp 0 08:01 5 /lib/a.so\n1 r-x\n");
}

// ---- folded lines ----

TEST(Folded, ThreadFirstThenFramesOutermostFirstThenCountAndMarks) {
  CThreadProfile profile;
  profile.nTid = 4242;
  // A semicolon separates frames and a newline ends a line, so both become underscores inside
  // names: "Bu;sy" turns into "Bu_sy" and "odd;name\n" into "odd_name_".
  profile.strName = "Bu;sy";
  CStack whole;
  whole.lFrames = {{"main", "", 0}, {"Work(int)", "w.cpp", 3}};
  whole.nCount = 7;
  CStack cut;
  cut.lFrames = {{"Deep", "", 0}};
  cut.nCount = 2;
  cut.bTruncated = true;
  CStack broken;
  broken.lFrames = {{"odd;name\n", "", 0}};
  broken.nCount = 1;
  broken.bBroken = true;
  profile.lStacks = {whole, cut, broken};
  // The mark for a cut or broken stack stands between the thread and its first known frame, where
  // the missing outer frames would be.
  EXPECT_EQ(hotthreads::FoldedLines(profile),
            "Bu_sy/4242;main;Work(int) 7\n"
            "Bu_sy/4242;[truncated];Deep 2\n"
            "Bu_sy/4242;[incomplete];odd_name_ 1\n");
}

// ---- refusals ----

TEST(Refusals, ThreadsThatAreNotToBeSampledGetTheirReason) {
  // Joined before sampling, so its id no longer names a thread of this process.
  CTestThread ended("Ended", [] {});
  ended.Join();
  std::atomic<bool> bRelease{false};
  // Nothing but its name sets this thread apart from an ordinary one, so the refusal expected
  // below rests on the name.
  CTestThread watcher("SysWatch", [&] {
    while (!bRelease.load()) usleep(1000);
  });
  CTestThread blocker("Blocker", [&] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPROF);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    while (!bRelease.load()) usleep(1000);
  });
  // The blocker's mask is set before it first sleeps: wait for its status.
  for (int i = 0; i < 10000; ++i) {
    std::ifstream status("/proc/self/task/" + std::to_string(blocker.Tid()) + "/status");
    std::string strLine;
    bool bBlocked = false;
    while (std::getline(status, strLine)) {
      // The line is "SigBlk:", a tab and a hexadecimal mask. With an empty mask the last character
      // that is no zero, tab or space is the colon at index 6, so the test fails; a blocked signal
      // leaves a nonzero digit beyond index 7. SIGPROF, signal 27, shows as a 4.
      if (strLine.rfind("SigBlk:", 0) == 0) bBlocked = strLine.find_last_not_of("0\t ") > 7;
    }
    if (bBlocked) break;
    usleep(1000);
  }
  // 4194305 is one more than the highest limit Linux allows for thread ids on 64-bit systems. 1L
  // << 40 does not fit in 32 bits and would become 0 if cut down to them.
  struct {
    long nTid;
    const char* pszReason;
  } const cases[] = {
      {0, "not a thread of this process"},
      {-3, "not a thread of this process"},
      {1, "not a thread of this process"},
      {ended.Tid(), "not a thread of this process"},
      {4194305, "not a thread of this process"},
      {1L << 40, "not a thread of this process"},
      {watcher.Tid(), "the module's own thread, never sampled"},
      {blocker.Tid(), "blocks SIGPROF"},
  };
  for (const auto& c : cases) {
    std::vector<CThreadProfile> lProfiles;
    std::string strError;
    // A refused thread is no failure of the call: it succeeds and returns a profile that carries
    // the reason and no samples.
    ASSERT_TRUE(Sample({c.nTid}, 50, lProfiles, strError)) << strError;
    ASSERT_EQ(lProfiles.size(), 1u);
    EXPECT_EQ(lProfiles[0].nTid, c.nTid);
    EXPECT_EQ(lProfiles[0].strRefused, c.pszReason) << c.nTid;
    EXPECT_EQ(lProfiles[0].nSamples, 0u);
  }
  // Both loops must end before the destructors of the two threads join them.
  bRelease.store(true);
}

TEST(Refusals, TwiceAskedAndBeyondTheLimitAreRefusedTheRestSampled) {
  // With a limit of 10 this makes twelve entries. The loop fills indexes 0 to 10 with eleven
  // different busy threads, and the last entry then repeats the first. So 0 to 9 are sampled, 10
  // is over the limit, and 11 is reported as asked twice although it lies beyond the limit too.
  std::vector<long> lTids(hotthreads::kMaxThreads + 2, CurrentTid());
  CTestThread idle("Idle", [] {});
  idle.Join();
  std::vector<std::unique_ptr<CBusyThread>> lBusy;
  for (unsigned i = 0; i <= hotthreads::kMaxThreads; ++i) {
    lBusy.push_back(std::make_unique<CBusyThread>());
    lTids[i] = lBusy.back()->Tid();
  }
  lTids.back() = lTids[0];
  std::vector<CThreadProfile> lProfiles;
  std::string strError;
  ASSERT_TRUE(Sample(lTids, 20, lProfiles, strError)) << strError;
  ASSERT_EQ(lProfiles.size(), lTids.size());
  for (unsigned i = 0; i < hotthreads::kMaxThreads; ++i) EXPECT_EQ(lProfiles[i].strRefused, "");
  EXPECT_EQ(lProfiles[hotthreads::kMaxThreads].strRefused, "more than 10 threads asked at once");
  EXPECT_EQ(lProfiles.back().strRefused, "asked twice");
}

TEST(Refusals, OptionsOutOfRangeAndASignalTheHostHandles) {
  // Plays the part of a handler that the host installed for its own use before sampling.
  struct sigaction mine {};
  mine.sa_handler = [](int) {};
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR2, &mine, &previous), 0);
  // Each row has one value at fault and the rest acceptable, so the message can come from that
  // value alone. The numeric rows sit directly outside the limits, such as 0 and 1001 for a rate
  // of 1 to 1000.
  struct {
    int nSignal;
    unsigned nRate;
    unsigned nDepth;
    unsigned nDurationMs;
    const char* pszError;
  } const cases[] = {
      {SIGUSR2, 100, 128, 10,
       "signal SIGUSR2 already has a handler in this process: choose another signal for the "
       "sampler"},
      {SIGSEGV, 100, 128, 10,
       "signal 11 cannot serve the sampler: choose SIGPROF, SIGVTALRM, SIGALRM, SIGUSR1, SIGUSR2 "
       "or a real-time signal"},
      {0, 100, 128, 10,
       "signal 0 cannot serve the sampler: choose SIGPROF, SIGVTALRM, SIGALRM, SIGUSR1, SIGUSR2 "
       "or a real-time signal"},
      {SIGPROF, 0, 128, 10, "sampling rate 0 out of range 1..1000 per CPU second"},
      {SIGPROF, 1001, 128, 10, "sampling rate 1001 out of range 1..1000 per CPU second"},
      {SIGPROF, 100, 1, 10, "stack depth 1 out of range 2..512"},
      {SIGPROF, 100, 513, 10, "stack depth 513 out of range 2..512"},
      {SIGPROF, 100, 128, 0, "sampling time 0 ms out of range 1..60000"},
      {SIGPROF, 100, 128, 60001, "sampling time 60001 ms out of range 1..60000"},
  };
  for (const auto& c : cases) {
    CSamplerOptions options;
    options.nSignal = c.nSignal;
    options.nRate = c.nRate;
    options.nMaxDepth = c.nDepth;
    std::vector<CThreadProfile> lProfiles;
    std::string strError;
    // Unlike a refused thread, a bad option fails the whole call: false, a message and no
    // profiles.
    EXPECT_FALSE(Sample({CurrentTid()}, c.nDurationMs, lProfiles, strError, options));
    EXPECT_EQ(strError, c.pszError);
    EXPECT_TRUE(lProfiles.empty());
  }
  struct sigaction after {};
  // One call both puts the previous action back and fetches the one in force until now, which must
  // still be the test's own.
  sigaction(SIGUSR2, &previous, &after);
  EXPECT_EQ(after.sa_handler, mine.sa_handler);  // the host's handler left as it was
}

// ---- what sampling finds and leaves ----

TEST(Sampling, ABusyThreadsStacksAreItsOwnFunctionsWithFileAndLine) {
  CBusyThread busy;
  std::vector<CThreadProfile> lProfiles;
  std::string strError;
  CSamplerOptions options;
  // The rate is per second of CPU time, so a thread that gets a whole CPU for the 400 ms yields
  // about 100 samples, and fewer on a loaded machine.
  options.nRate = 250;
  ASSERT_TRUE(Sample({busy.Tid()}, 400, lProfiles, strError, options)) << strError;
  ASSERT_EQ(lProfiles.size(), 1u);
  const CThreadProfile& profile = lProfiles[0];
  EXPECT_EQ(profile.strRefused, "");
  EXPECT_EQ(profile.strName, "Busy");
  EXPECT_FALSE(profile.bEnded);
  EXPECT_GT(profile.nCpuNs, 0u);
  ASSERT_GT(profile.nSamples, 0u);
  // Each sample has to be counted in exactly one stack, so the counts add up to the total.
  uint64_t nSum = 0;
  for (const CStack& stack : profile.lStacks) nSum += stack.nCount;
  EXPECT_EQ(nSum, profile.nSamples);
  const CStack& top = profile.lStacks[0];
  ASSERT_FALSE(top.lFrames.empty());
  // Frames run from the outermost to the running function, which is therefore the last.
  const CFrame& leaf = top.lFrames.back();
  // A short sampling under load may count the thirty-percent spin most: the
  // shares are the shares test's; here only whose code the leaf is.
  EXPECT_TRUE(leaf.strFunction == "workload::fp::SpinSeventy(unsigned long, unsigned long)" ||
              leaf.strFunction == "workload::fp::SpinThirty(unsigned long, unsigned long)")
      << leaf.strFunction;
  EXPECT_NE(leaf.strFile.find("Workload.cpp"), std::string::npos);
  EXPECT_GT(leaf.nLine, 0u);
  EXPECT_TRUE(HasFrame(top, "workload::fp::BusyLoop"));
  const std::string strFolded = hotthreads::FoldedLines(profile);
  EXPECT_EQ(strFolded.rfind("Busy/" + std::to_string(busy.Tid()) + ";", 0), 0u) << strFolded;
}

TEST(Sampling, NothingStaysInstalledAfterwards) {
  // Taken before the busy threads exist and compared after they are gone, so a difference can only
  // come from timers left behind.
  const int nTimersBefore = ProcessTimers();
  {
    CBusyThread a;
    CBusyThread b;
    std::vector<CThreadProfile> lProfiles;
    std::string strError;
    CSamplerOptions options;
    options.nRate = 1000;  // signals still pending at the end are likelier
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(Sample({a.Tid(), b.Tid()}, 30, lProfiles, strError, options)) << strError;
      // The default action of SIGPROF ends the process, so a signal that arrived after the handler
      // was removed would kill the test. Five short rounds at the highest rate give that several
      // chances to happen.
      EXPECT_TRUE(SignalHasDefaultAction(SIGPROF));
    }
    // SIGRTMIN is known only at run time. Real-time signals queue up instead of merging, so more
    // than one can be pending when sampling ends.
    const int nRt = SIGRTMIN + 3;
    options.nSignal = nRt;
    ASSERT_TRUE(Sample({a.Tid()}, 30, lProfiles, strError, options)) << strError;
    EXPECT_TRUE(SignalHasDefaultAction(nRt));
  }
  EXPECT_EQ(ProcessTimers(), nTimersBefore);
}

TEST(Sampling, AWaitingThreadIsNeitherSampledNorInterrupted) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // poll returns -1, 0 or a count, never -2, so -2 means that it has not come back yet.
  std::atomic<int> nResult{-2};
  std::atomic<int> nErrno{0};
  CTestThread waiter("Waiter", [&] {
    struct pollfd p = {fds[0], POLLIN, 0};
    // Waits without a time limit. A signal handler running in this thread would make poll fail
    // with EINTR, which SA_RESTART does not prevent, so a final result of 1 proves that none ran.
    const int n = poll(&p, 1, -1);
    nErrno.store(errno);
    nResult.store(n);
  });
  std::vector<CThreadProfile> lProfiles;
  std::string strError;
  ASSERT_TRUE(Sample({waiter.Tid()}, 200, lProfiles, strError)) << strError;
  ASSERT_EQ(lProfiles.size(), 1u);
  EXPECT_EQ(lProfiles[0].nSamples, 0u);
  EXPECT_EQ(nResult.load(), -2);
  // One byte makes the pipe readable and lets the waiter finish; the join below depends on it.
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  waiter.Join();
  EXPECT_EQ(nResult.load(), 1) << nErrno.load();
  close(fds[0]);
  close(fds[1]);
}

TEST(Sampling, AThreadThatEndsKeepsItsSamplesAndSaysSo) {
  CTestThread ending("Ending", [] {
    // Runs until the sampler holds the signal, then a CPU second (long enough for the
    // sampler to have made its timer, however loaded the machine).
    while (SignalHasDefaultAction(SIGPROF)) {
    }
    // Measured on the thread's own CPU clock, so the second is really spent computing, however
    // long the machine takes to grant it.
    struct timespec start {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    for (;;) {
      workload::fp::SpinSeventy(10000, 1);
      struct timespec now {};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
      // The nanosecond part may be negative and is made up for by the seconds: from 5.9 s to 7.0 s
      // gives 2,000,000,000 - 900,000,000 = 1,100,000,000, which ends the loop.
      if ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) > 1000000000L)
        break;
    }
  });
  std::vector<CThreadProfile> lProfiles;
  std::string strError;
  // Ends when the thread has: well before the minute.
  ASSERT_TRUE(Sample({ending.Tid()}, hotthreads::kMaxDurationMs, lProfiles, strError)) << strError;
  ASSERT_EQ(lProfiles.size(), 1u);
  EXPECT_EQ(lProfiles[0].strRefused, "");
  // The end is reported beside the samples and the CPU time gathered until then, not as a refusal.
  EXPECT_TRUE(lProfiles[0].bEnded);
  EXPECT_GT(lProfiles[0].nSamples, 0u);
  EXPECT_GT(lProfiles[0].nCpuNs, 0u);
}

TEST(Sampling, AStackDeeperThanTheBufferIsCutAndMarked) {
  std::atomic<bool> bStop{false};
  // Recurse(300) makes 301 frames of its own, with BusyLoop and a spin below them, far more than
  // the 16 allowed. bStop is declared first so that it outlives the thread reading it.
  CTestThread deep("Deep", [&] { workload::fp::Recurse(300, bStop); });
  CSamplerOptions options;
  options.nMaxDepth = 16;
  options.nRate = 250;
  std::vector<CThreadProfile> lProfiles;
  std::string strError;
  CSampleRequest request;
  request.lTids = {deep.Tid()};
  // Stops at 20 samples, or after the longest time allowed if the thread gets too little CPU.
  request.nUntilSamples = 20;
  request.nDurationMs = hotthreads::kMaxDurationMs;
  ASSERT_TRUE(hotthreads::SampleThreads(request, options, lProfiles, strError)) << strError;
  // Must come before the end of the test, where the thread's destructor joins it.
  bStop.store(true);
  ASSERT_EQ(lProfiles.size(), 1u);
  ASSERT_FALSE(lProfiles[0].lStacks.empty());
  uint64_t nCut = 0;
  for (const CStack& stack : lProfiles[0].lStacks) {
    EXPECT_LE(stack.lFrames.size(), 16u);
    // Adds the samples and not the stacks, since one stack can stand for many samples.
    if (stack.bTruncated) nCut += stack.nCount;
  }
  // The thread reaches its depth at once; only samples before that are whole.
  EXPECT_GE(nCut * 10, lProfiles[0].nSamples * 9);
  // The mark has to reach the folded output as well, between two separators like a frame.
  EXPECT_NE(hotthreads::FoldedLines(lProfiles[0]).find(";[truncated];"), std::string::npos);
}

TEST(Sampling, SamplingsFromSeveralThreadsAtOnceTakeTurns) {
  CBusyThread busy;
  std::vector<std::thread> lCallers;
  lCallers.reserve(4);
  // The callers only count their failures, and the test's own thread judges them after the joins.
  // A call fails if it returns false, gives other than one profile or refuses the busy thread, as
  // one that clashed with another sampling might.
  std::atomic<int> nFailed{0};
  for (int i = 0; i < 4; ++i) {
    lCallers.emplace_back([&] {
      std::vector<CThreadProfile> lProfiles;
      std::string strError;
      if (!Sample({busy.Tid()}, 50, lProfiles, strError) || lProfiles.size() != 1 ||
          !lProfiles[0].strRefused.empty()) {
        nFailed.fetch_add(1);
      }
    });
  }
  for (std::thread& caller : lCallers) caller.join();
  EXPECT_EQ(nFailed.load(), 0);
  // Checked once all callers are done: whichever sampling came last must have taken the handler
  // away.
  EXPECT_TRUE(SignalHasDefaultAction(SIGPROF));
}

}  // namespace
