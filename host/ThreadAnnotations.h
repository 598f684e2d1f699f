// Clang thread-safety annotations; empty for other compilers.
#pragma once

#if defined(__clang__)
#define QEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QEL_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) QEL_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY QEL_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) QEL_THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) QEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) QEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) QEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS QEL_THREAD_ANNOTATION(no_thread_safety_analysis)
