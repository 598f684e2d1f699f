// `run`: the module at work in this process, next to the host's throttled
// thread, until a signal or the duration ends it.
#pragma once

#include "syswatch-host/common/Options.h"

namespace swhost {

int RunCommand(const Options& opts);

}  // namespace swhost
