// Busy code of known shape for the sampler's tests: a loop that spends 70 %
// of its time in one function and 30 % in another. Workload.cpp is built
// twice, with frame pointers (namespace fp) and without (namespace nofp).
#pragma once

#include <atomic>
#include <cstdint>

namespace workload {

#define WORKLOAD_DECLARE(ns)                                         \
  namespace ns {                                                     \
  uint64_t SpinSeventy(uint64_t nRounds, uint64_t nValue);           \
  uint64_t SpinThirty(uint64_t nRounds, uint64_t nValue);            \
  /* Runs the 70/30 loop until bStop. */                             \
  uint64_t BusyLoop(const std::atomic<bool>& bStop);                 \
  /* Recurses nDepth frames deep, then spins until bStop. */         \
  uint64_t Recurse(unsigned nDepth, const std::atomic<bool>& bStop); \
  }
WORKLOAD_DECLARE(fp)
WORKLOAD_DECLARE(nofp)
#undef WORKLOAD_DECLARE

}  // namespace workload
