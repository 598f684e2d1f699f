// How a process that loads the module shares its descriptors, the soft limit
// of RLIMIT_NOFILE: the host library may keep one per watched thread, the
// metrics endpoint one per client connection, each within its share of the
// limit; the rest stays the host program's own (its files, its logs, the
// module's reads of /proc). Header only: the exporter reads it too.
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

}  // namespace hostsvc
