// Clang thread-safety annotations; empty for other compilers. Every host
// includes this header, so each name carries the project's prefix and stands
// back for a definition made before it.
#pragma once

#ifndef SYSWATCH_THREAD_ANNOTATION
#if defined(__clang__)
// The analysis runs at compile time and only warns, so no annotation changes the generated code.
#define SYSWATCH_THREAD_ANNOTATION(x) __attribute__((x))
#else
// The argument vanishes with the macro, so other compilers never check that the mutex it names
// exists.
#define SYSWATCH_THREAD_ANNOTATION(x)
#endif
#endif

#ifndef SYSWATCH_CAPABILITY
#define SYSWATCH_CAPABILITY(x) SYSWATCH_THREAD_ANNOTATION(capability(x))
#endif

#ifndef SYSWATCH_SCOPED_CAPABILITY
// For a class like CMutexLockUtil, whose constructor takes the mutex and whose destructor gives it
// up.
#define SYSWATCH_SCOPED_CAPABILITY SYSWATCH_THREAD_ANNOTATION(scoped_lockable)
#endif

#ifndef SYSWATCH_GUARDED_BY
#define SYSWATCH_GUARDED_BY(x) SYSWATCH_THREAD_ANNOTATION(guarded_by(x))
#endif

#ifndef SYSWATCH_PT_GUARDED_BY
// Guards what the pointer points to, not the pointer: CCallExit tests m_pnHolds freely, but needs
// the lock for --*m_pnHolds.
#define SYSWATCH_PT_GUARDED_BY(x) SYSWATCH_THREAD_ANNOTATION(pt_guarded_by(x))
#endif

#ifndef SYSWATCH_ACQUIRED_BEFORE
#define SYSWATCH_ACQUIRED_BEFORE(...) SYSWATCH_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#endif

#ifndef SYSWATCH_ACQUIRED_AFTER
#define SYSWATCH_ACQUIRED_AFTER(...) SYSWATCH_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#endif

#ifndef SYSWATCH_REQUIRES
// The caller holds the mutex on entry and still holds it on return.
#define SYSWATCH_REQUIRES(...) SYSWATCH_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#endif

#ifndef SYSWATCH_EXCLUDES
#define SYSWATCH_EXCLUDES(...) SYSWATCH_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#endif

#ifndef SYSWATCH_ACQUIRE
// With no argument it means the object itself, as on CMutexUtil::lock(); CMutexLockUtil names
// pMutex instead.
#define SYSWATCH_ACQUIRE(...) SYSWATCH_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#endif

#ifndef SYSWATCH_RELEASE
#define SYSWATCH_RELEASE(...) SYSWATCH_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#endif

#ifndef SYSWATCH_ASSERT_CAPABILITY
#define SYSWATCH_ASSERT_CAPABILITY(x) SYSWATCH_THREAD_ANNOTATION(assert_capability(x))
#endif

#ifndef SYSWATCH_NO_THREAD_SAFETY_ANALYSIS
// Turns off checking of the function's own body only; its callers are still checked.
#define SYSWATCH_NO_THREAD_SAFETY_ANALYSIS SYSWATCH_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif
