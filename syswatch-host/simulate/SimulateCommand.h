// `simulate`: the module that `run` loads, on a simulated host in virtual
// time, with `run`'s workload modelled (SimWorkload.h), its outputs (trace,
// plot, thread report) and a summary of what the module did.
#pragma once

#include "syswatch-host/common/Options.h"

namespace swhost {

int SimulateCommand(const Options& opts);

}  // namespace swhost
