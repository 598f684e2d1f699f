/*
 * Samples one thread for the time asked and encodes its stacks as a compressed pprof profile; a
 * build without SYSWATCH_PPROF refuses each request with a fixed reason. Both variants return
 * false with strError set on failure, and bBusy tells the caller whether the same request may
 * succeed later.
 */
#include "syswatch-host/metrics/ThreadProfiles.h"

#if SYSWATCH_PPROF
#include "hotthreads/Pprof.h"
#include "hotthreads/Sampler.h"
#endif

namespace swhost {

#if SYSWATCH_PPROF

bool CThreadProfiles::Profile(long nTid, unsigned int nSeconds, std::string& strProfile,
                              std::string& strError, bool& bBusy) {
  hotthreads::CSampleRequest request;
  request.lTids = {nTid};
  request.nDurationMs = nSeconds * 1000;
  const hotthreads::CSamplerOptions options;
  std::vector<hotthreads::CThreadProfile> lProfiles;
  // What refuses the whole sampling (the signal taken meanwhile) may pass.
  bBusy = true;
  if (!hotthreads::SampleThreads(request, options, lProfiles, strError)) return false;
  bBusy = false;
  // This thread alone was refused, so bBusy stays false.
  if (!lProfiles[0].strRefused.empty()) {
    strError = "thread " + std::to_string(nTid) + ": " + lProfiles[0].strRefused;
    return false;
  }
  // Milliseconds to nanoseconds in 64 bits: 5 s is 5000 ms or 5,000,000,000 ns, more than 32 bits
  // hold.
  if (hotthreads::PprofProfile(lProfiles[0], options, request.nDurationMs * 1000000ull, strProfile))
    return true;
  strError = "the profile could not be compressed";
  return false;
}

bool CanProfileThreads() { return true; }

#else

bool CThreadProfiles::Profile(long, unsigned int, std::string&, std::string& strError,
                              bool& bBusy) {
  strError = "this program is built without the sampler's pprof support";
  bBusy = false;
  return false;
}

bool CanProfileThreads() { return false; }

#endif

}  // namespace swhost
