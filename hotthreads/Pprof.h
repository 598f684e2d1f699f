// A thread's profile in pprof's format (a gzip-compressed protocol buffer of
// perftools.profiles.Profile, hotthreads/profile.proto), as Go programs serve
// it at /debug/pprof/profile: sample types "samples"/"count" and
// "cpu"/"nanoseconds", a sample per stack (the running function first),
// labelled with the thread's name and id.
#pragma once

#include <cstdint>
#include <string>

#include "hotthreads/Sampler.h"

namespace hotthreads {

// False when the profile cannot be compressed.
bool PprofProfile(const CThreadProfile& profile, const CSamplerOptions& options,
                  uint64_t nDurationNs, std::string& strGzipped);

}  // namespace hotthreads
