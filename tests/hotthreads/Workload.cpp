#include "tests/hotthreads/Workload.h"

namespace workload {
namespace WORKLOAD_NAMESPACE {

// noipa (GCC) keeps a function from being merged with a twin or inlined;
// clang merges no twins and honours noinline.
#if defined(__clang__)
#define WORKLOAD_KEEP __attribute__((noinline))
#else
#define WORKLOAD_KEEP __attribute__((noipa))
#endif

namespace {
// Iterations of one share's unit: a round of the loop is ten units, about
// a tenth of a millisecond, far from any multiple of the clock tick.
constexpr uint64_t kUnit = 7919;
}  // namespace

// The two spins differ in their constants only, so that they cost the same
// per iteration yet stay two functions.
WORKLOAD_KEEP uint64_t SpinSeventy(uint64_t nRounds, uint64_t nValue) {
  for (uint64_t i = 0; i < nRounds; ++i) {
    nValue = nValue * 6364136223846793005u + 1442695040888963407u;
    asm volatile("" : "+r"(nValue));
  }
  return nValue;
}

WORKLOAD_KEEP uint64_t SpinThirty(uint64_t nRounds, uint64_t nValue) {
  for (uint64_t i = 0; i < nRounds; ++i) {
    nValue = nValue * 2862933555777941757u + 3037000493u;
    asm volatile("" : "+r"(nValue));
  }
  return nValue;
}

WORKLOAD_KEEP uint64_t BusyLoop(const std::atomic<bool>& bStop) {
  uint64_t nValue = 1;
  while (!bStop.load(std::memory_order_relaxed)) {
    nValue = SpinSeventy(7 * kUnit, nValue);
    nValue = SpinThirty(3 * kUnit, nValue);
  }
  return nValue;
}

WORKLOAD_KEEP uint64_t Recurse(unsigned nDepth, const std::atomic<bool>& bStop) {
  if (nDepth == 0) return BusyLoop(bStop);
  uint64_t nValue = Recurse(nDepth - 1, bStop);
  asm volatile("" : "+r"(nValue));  // keeps each call a frame of its own
  return nValue + nDepth;
}

}  // namespace WORKLOAD_NAMESPACE
}  // namespace workload
