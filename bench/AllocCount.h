// Counts the calls of the global operator new in this program, so that a
// benchmark can tell how many allocations one iteration makes.
#pragma once

namespace bench {

// Calls of operator new so far, on every thread.
unsigned long AllocCount();

}  // namespace bench
