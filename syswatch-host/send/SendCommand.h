// `send`: one message delivered to the module, and what it transmits back.
#pragma once

#include "syswatch-host/common/Options.h"

namespace swhost {

int SendCommand(const Options& opts);

}  // namespace swhost
