// `run --metrics` with `--hot-threads`: the endpoint's profiles of the
// program's threads, taken with the hot-threads sampler and written in
// pprof's format. Without the sampler's pprof support, none.
#pragma once

#include <string>

#include "exporter/ProfileSource.h"

namespace swhost {

class CThreadProfiles : public swexport::IProfileSource {
 public:
  bool Profile(long nTid, unsigned int nSeconds, std::string& strProfile, std::string& strError,
               bool& bBusy) override;
};

// Whether this build can profile threads for the endpoint.
bool CanProfileThreads();

}  // namespace swhost
