// The host utility library's sleeping: msleep to one deadline through
// interruptions, and the stop flag that ends a sleep of any length.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "host/QelUtil.h"
#include "hostsvc/StopFlag.h"

// The sleeps of the armed thread, recorded and answered here instead of by
// the kernel: each of the first t_nInterrupts returns as a signal would
// interrupt it, the next one as if it had slept its whole time.
namespace {

struct SleepCall {
  clockid_t nClock;
  int nFlags;  // TIMER_ABSTIME, or 0 for a relative sleep
  timespec request;
};

thread_local std::vector<SleepCall>* t_pSleeps = nullptr;
thread_local int t_nInterrupts = 0;

// EINTR for an interrupted sleep, else 0.
int RecordSleep(clockid_t nClock, int nFlags, const timespec* pRequest) {
  t_pSleeps->push_back({nClock, nFlags, *pRequest});
  if (t_nInterrupts == 0) return 0;
  --t_nInterrupts;
  return EINTR;
}

}  // namespace

extern "C" int clock_nanosleep(clockid_t nClock, int nFlags, const timespec* pRequest,
                               timespec* pRemain) {
  if (t_pSleeps) return RecordSleep(nClock, nFlags, pRequest);
  using Fn = int (*)(clockid_t, int, const timespec*, timespec*);
  static const Fn pReal = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "clock_nanosleep"));
  return pReal(nClock, nFlags, pRequest, pRemain);
}

extern "C" int nanosleep(const timespec* pRequest, timespec* pRemain) {
  if (t_pSleeps) {
    if (RecordSleep(CLOCK_MONOTONIC, 0, pRequest) == 0) return 0;
    if (pRemain) *pRemain = *pRequest;
    errno = EINTR;
    return -1;
  }
  using Fn = int (*)(const timespec*, timespec*);
  static const Fn pReal = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "nanosleep"));
  return pReal(pRequest, pRemain);
}

namespace {

// --- sleeping -------------------------------------------------------------

long long Nanos(const timespec& ts) { return ts.tv_sec * 1000000000LL + ts.tv_nsec; }

long long MonotonicNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return Nanos(ts);
}

// Every restart after a signal sleeps to the same absolute deadline on the
// monotonic clock, nMs after the call: interruptions cost no time. The
// sleeps are answered without sleeping, so no figure depends on the machine.
TEST(Msleep, SleepsToOneDeadlineThroughInterruptions) {
  struct Case {
    unsigned long nMs;
    int nInterrupts;
  };
  const Case cases[] = {{0, 0}, {1, 3}, {999, 1}, {1000, 5}, {2000, 2}, {123456, 50}};
  for (const Case& c : cases) {
    std::vector<SleepCall> lSleeps;
    const long long nBefore = MonotonicNanos();
    t_nInterrupts = c.nInterrupts;
    t_pSleeps = &lSleeps;
    qel::CToolUtil::msleep(c.nMs);
    t_pSleeps = nullptr;
    const long long nAfter = MonotonicNanos();
    ASSERT_EQ(lSleeps.size(), static_cast<size_t>(c.nInterrupts) + 1) << c.nMs << " ms";
    const long long nMsNanos = static_cast<long long>(c.nMs) * 1000000;
    for (const SleepCall& call : lSleeps) {
      EXPECT_EQ(call.nClock, CLOCK_MONOTONIC) << c.nMs << " ms";
      EXPECT_EQ(call.nFlags, TIMER_ABSTIME) << c.nMs << " ms: a relative sleep";
      EXPECT_LT(call.request.tv_nsec, 1000000000L) << c.nMs << " ms";
      EXPECT_EQ(Nanos(call.request), Nanos(lSleeps[0].request)) << c.nMs << " ms";
    }
    EXPECT_GE(Nanos(lSleeps[0].request), nBefore + nMsNanos) << c.nMs << " ms";
    EXPECT_LE(Nanos(lSleeps[0].request), nAfter + nMsNanos) << c.nMs << " ms";
  }
}

// --- stop flag -----------------------------------------------------------------

// A sleep of any length ends when the flag is set, and not before: also one
// whose end lies beyond the clock's range.
TEST(StopFlag, LongSleepsEndAtStopOnly) {
  using Duration = hostsvc::CStopFlag::Clock::duration;
  const Duration spans[] = {Duration::max(), Duration::max() / 2};
  for (Duration span : spans) {
    SCOPED_TRACE(span.count());
    hostsvc::CStopFlag flag;
    std::atomic<bool> bReturned{false};
    bool bSlept = true;
    std::thread sleeper([&] {
      bSlept = flag.SleepFor(span);
      bReturned = true;
    });
    // Only a sleep that ends early returns meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(bReturned.load()) << "returned before Stop";
    flag.Stop();
    sleeper.join();
    EXPECT_FALSE(bSlept);
    EXPECT_FALSE(flag.SleepFor(span)) << "a set flag ends the sleep at once";
  }
}

// A span already over (zero or negative) returns at once, true unless set.
TEST(StopFlag, SpansAlreadyOver) {
  using Duration = hostsvc::CStopFlag::Clock::duration;
  const Duration spans[] = {Duration::zero(), -std::chrono::seconds(1), Duration::min()};
  for (Duration span : spans) {
    hostsvc::CStopFlag flag;
    EXPECT_TRUE(flag.SleepFor(span)) << span.count();
    flag.Stop();
    EXPECT_FALSE(flag.SleepFor(span)) << span.count();
  }
}

}  // namespace
