// Counts the calls of the global operator new in this program, so that a
// benchmark can tell how many allocations one iteration makes.
#pragma once

namespace bench {

// False in a sanitized build, whose runtime owns operator new: no count.
bool AllocCountKnown();
// Calls of operator new so far, on every thread.
unsigned long AllocCount();

}  // namespace bench
