// The program's global operator new and delete: malloc and free, and a count
// while one is open. A sanitizer's runtime defines them itself: under one
// there is no count.
#include "bench/AllocCount.h"

#include "tests/testhost/Sanitizer.h"

namespace {

thread_local bool t_bCounting = false;
thread_local unsigned long t_nAllocs = 0;

}  // namespace

namespace bench {

CAllocCount::CAllocCount() {
  t_nAllocs = 0;
  t_bCounting = true;
}
CAllocCount::~CAllocCount() { t_bCounting = false; }
unsigned long CAllocCount::Count() const { return t_nAllocs; }

}  // namespace bench

#ifdef TESTHOST_SANITIZED

namespace bench {

bool AllocCountKnown() { return false; }

}  // namespace bench

#else

#include <cstdlib>
#include <new>

namespace {

void* Allocate(std::size_t nSize) {
  if (t_bCounting) ++t_nAllocs;
  if (void* p = malloc(nSize ? nSize : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace

namespace bench {

bool AllocCountKnown() { return true; }

}  // namespace bench

void* operator new(std::size_t nSize) { return Allocate(nSize); }
void* operator new[](std::size_t nSize) { return Allocate(nSize); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, std::size_t) noexcept { free(p); }
void operator delete[](void* p, std::size_t) noexcept { free(p); }

#endif
