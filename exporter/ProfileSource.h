// What a host may hand the endpoint so that it also serves profiles of its
// threads at /debug/pprof/profile?seconds=S&tid=T, in pprof's format, under
// the endpoint's TLS and basic auth. The exporter knows only this interface:
// the sampler that implements it is the host's (libsyswatch_hotthreads).
#pragma once

#include <string>

namespace swexport {

class IProfileSource {
 public:
  virtual ~IProfileSource() = default;
  // Profiles thread nTid for nSeconds, on a thread of the endpoint's own
  // (never its loop): the body of the answer, pprof's gzip-compressed
  // protocol buffer. False with one line when the thread cannot be
  // profiled; bBusy then says that it may be asked again later.
  virtual bool Profile(long nTid, unsigned int nSeconds, std::string& strProfile,
                       std::string& strError, bool& bBusy) = 0;
};

}  // namespace swexport
