// The floor of the sampling method: one scan of this process's threads done
// the cheapest way the method allows, to measure the module against.
#pragma once

#include <cstddef>

namespace bench {

// opendir/readdir of the task directory; per thread openat relative to the
// directory's descriptor, one read into a stack buffer, close, sscanf of the
// counters with the module's format. Returns the threads read; nTicks
// receives the sum of their utime + stime so that nothing is optimised away.
size_t FloorScan(unsigned long& nTicks);

}  // namespace bench
