// How the process's descriptors are shared among the parts of the host that
// keep descriptors open for long, so that together they never take what the
// host needs for its own files. Every share is of the soft RLIMIT_NOFILE:
//
//   the host library's kept stat files (hostsvc/KeptStatFiles.h)  at most 1/2
//   the metrics endpoint's connections                             at most 1/8
//   the host's own                                                 the rest, at least 3/8
//
// A stat file is kept only while its number is below three quarters of the
// limit: a host that already holds many descriptors keeps its room, and the
// library reads by open, read, close instead. Header only, so that the
// exporter, which does not link the host library, sizes its connections
// from the same shares.
#pragma once

#include <sys/resource.h>

#include <climits>

namespace hostsvc {

// The soft descriptor limit now; an unlimited or unreadable one counts as
// the most a descriptor's number can reach.
inline unsigned long SoftDescriptorLimit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur > static_cast<rlim_t>(INT_MAX))
    return INT_MAX;
  return static_cast<unsigned long>(limit.rlim_cur);
}

// The most stat files of this process's threads the host library keeps open.
constexpr unsigned long StatFileShare(unsigned long nSoftLimit) { return nSoftLimit / 2; }

// The most connections the metrics endpoint holds at once.
constexpr unsigned long EndpointConnectionShare(unsigned long nSoftLimit) { return nSoftLimit / 8; }

// A stat file is kept only when its descriptor's number is below this.
constexpr unsigned long KeepStatFileBelow(unsigned long nSoftLimit) {
  return nSoftLimit - nSoftLimit / 4;
}

// Raises the soft descriptor limit to the hard one, as servers do at start;
// false when the kernel refuses (the limit stays as it was). In the host
// library; the reference host program calls it first thing.
bool RaiseDescriptorLimit();

}  // namespace hostsvc
