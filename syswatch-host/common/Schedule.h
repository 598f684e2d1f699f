// The throttled thread's demand as the command line gives it: one percent,
// or a repeating schedule "PERCENT:SECONDS,PERCENT:SECONDS,...".
#pragma once

#include <string>
#include <vector>

#include "hostsvc/Throttle.h"
#include "syswatch-host/common/Numbers.h"

namespace swhost {

// The shortest phase: one clock tick, the throttled thread's slice. A
// shorter one would not be seen, and would make the simulation step through
// phases by the microsecond.
constexpr double kMinPhaseSeconds = 0.01;

// Parses strText into phases (one phase of 0 seconds for a bare percent).
// False, with the reason, for anything else; percents are 0 to 100,
// seconds as ParseSeconds reads them, at least kMinPhaseSeconds.
bool ParseLoadSchedule(const std::string& strText, std::vector<hostsvc::LoadPhase>& vecPhases,
                       std::string& strReason);

// The schedule as a person reads it: "100 %" or "100 % for 60 s, 0 % for 60 s".
std::string DescribeSchedule(const std::vector<hostsvc::LoadPhase>& vecPhases);

}  // namespace swhost
