// The throttled thread's demand as the command line gives it: one percent,
// or a repeating schedule "PERCENT:SECONDS,PERCENT:SECONDS,...".
#pragma once

#include <string>
#include <vector>

#include "hostsvc/Throttle.h"

namespace host {

// A positive, finite number of seconds, and nothing after it.
bool ParseSeconds(const std::string& strText, double& dSeconds);

// Parses strText into phases (one phase of 0 seconds for a bare percent).
// False, with the reason, for anything else; percents are 0 to 100,
// seconds positive.
bool ParseLoadSchedule(const std::string& strText, std::vector<hostsvc::LoadPhase>& lPhases,
                       std::string& strReason);

// The schedule as a person reads it: "100 %" or "100 % for 60 s, 0 % for 60 s".
std::string DescribeSchedule(const std::vector<hostsvc::LoadPhase>& lPhases);

}  // namespace host
