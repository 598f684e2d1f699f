// Which sanitizer a test was built with, for the sizes that a test may
// reduce under one and the threads that a runtime adds.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define TESTHOST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TESTHOST_TSAN 1
#endif
#endif

#if defined(TESTHOST_TSAN) || defined(__SANITIZE_ADDRESS__)
#define TESTHOST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESTHOST_SANITIZED 1
#endif
#endif

namespace testhost {

#ifdef TESTHOST_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// ThreadSanitizer's runtime also runs a thread of its own in every process.
#ifdef TESTHOST_TSAN
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

}  // namespace testhost
