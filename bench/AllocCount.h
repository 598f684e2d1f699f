// Counts the calls of the global operator new on one thread while a count is
// open, so that a benchmark tells how many allocations one iteration makes
// in a pass of its own, outside every timed loop. Closed, the count costs
// operator new one test of a thread-local flag.
#pragma once

namespace bench {

// False in a sanitized build, whose runtime owns operator new: no count.
bool AllocCountKnown();

// Counts this thread's calls of operator new from its making to Count().
class CAllocCount {
 public:
  CAllocCount();
  ~CAllocCount();
  unsigned long Count() const;

 private:
  CAllocCount(const CAllocCount&) = delete;
  CAllocCount& operator=(const CAllocCount&) = delete;
};

}  // namespace bench
