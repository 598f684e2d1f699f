// How a process that loads the module shares its descriptors, the soft limit
// of RLIMIT_NOFILE: the host library may keep one per watched thread, the
// metrics endpoint one per client connection, each within its share of the
// limit; the rest stays the host program's own (its files, its logs, the
// module's reads of /proc). The library keeps a thread's stat file only
// while the descriptor's number is below its share (hostsvc/KeptStatFiles.h),
// so that what the host holds itself counts against that share too. Header
// only, but for RaiseDescriptorLimit: the exporter, which does not link the
// host library, reads it too.
#pragma once

#include <sys/resource.h>

#include <cstddef>

namespace hostsvc {

// The shares, in percent of the soft limit; a quarter is left to the program.
constexpr unsigned int kWatchedThreadsPercent = 50;
constexpr unsigned int kMetricsConnectionsPercent = 25;

// nPercent of the soft limit as it is now (an unlimited one counts as 2^20).
inline std::size_t DescriptorShare(unsigned int nPercent) {
  constexpr rlim_t kUnlimited = rlim_t{1} << 20;
  rlimit limit{};
  const rlim_t nSoft = getrlimit(RLIMIT_NOFILE, &limit) != 0 ? 1024
                       : limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > kUnlimited
                           ? kUnlimited
                           : limit.rlim_cur;
  return static_cast<std::size_t>(nSoft * nPercent / 100);
}

// Raises the soft descriptor limit to the hard one, as servers do at start;
// false when the kernel refuses (the limit stays as it was). In the host
// library; the reference host program calls it first thing.
bool RaiseDescriptorLimit();

}  // namespace hostsvc
