// The program's global operator new and delete: malloc and free, and a count.
// A sanitizer's runtime defines them itself: under one there is no count.
#include "bench/AllocCount.h"

#include "tests/testhost/Sanitizer.h"

#ifdef TESTHOST_SANITIZED

namespace bench {

bool AllocCountKnown() { return false; }
unsigned long AllocCount() { return 0; }

}  // namespace bench

#else

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<unsigned long> g_nAllocs{0};

void* Allocate(std::size_t nSize) {
  g_nAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = malloc(nSize ? nSize : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace

namespace bench {

bool AllocCountKnown() { return true; }
unsigned long AllocCount() { return g_nAllocs.load(std::memory_order_relaxed); }

}  // namespace bench

void* operator new(std::size_t nSize) { return Allocate(nSize); }
void* operator new[](std::size_t nSize) { return Allocate(nSize); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, std::size_t) noexcept { free(p); }
void operator delete[](void* p, std::size_t) noexcept { free(p); }

#endif
