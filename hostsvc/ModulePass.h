// What a host can tell of the module's pass from the sleeps that the
// module's thread asks of it (qel::CToolUtil::msleep, which reaches
// Env::SleepMs). The module keeps its own constants (kPassSleepMs in
// syswatch/SysWatchPriv.cpp, kSampleMs in sysinfo/SysInfo.cpp); this is the
// host side's one copy of them, held to the module by
// tests/pass_point_test.cpp.
#pragma once

#include <optional>

namespace hostsvc {

// The sleep that ends every pass; the module's thread sleeps this long
// nowhere else.
constexpr unsigned long kPassEndSleepMs = 1000;
// One sampling: of the process on every pass, without the module's lock;
// then, on a busy pass only, of its threads, holding the module's lock.
constexpr unsigned long kSamplingSleepMs = 2000;

enum class PassPoint {
  ProcessSampling,  // the module holds no lock
  ThreadSampling,   // the module holds its lock
  PassEnd,          // the module holds no lock
  Other,            // no sleep of the module's pass
};

// Where the module's thread is in its pass, told by each of its sleeps in
// turn (only its own thread's: a host thread's request samples on that
// thread). This is sound because every pass sleeps in one order: the
// process's sampling, the threads' sampling on a busy pass only, then the
// end, 2000 [2000] 1000 ms. A 2000 ms sleep is therefore the threads'
// sampling exactly when the sleep before it was one of 2000 ms too, and the
// process's otherwise. (The module samples outside this order only for
// GetThreadsCpuUsage on an empty table, on the asking thread.)
class CPassTracker {
 public:
  PassPoint Sleeping(unsigned long nMs) {
    const unsigned long nLastMs = m_nLastMs;
    m_nLastMs = nMs;
    if (nMs == kPassEndSleepMs) return PassPoint::PassEnd;
    if (nMs != kSamplingSleepMs) return PassPoint::Other;
    return nLastMs == kSamplingSleepMs ? PassPoint::ThreadSampling : PassPoint::ProcessSampling;
  }

 private:
  unsigned long m_nLastMs = 0;
};

// What the host library sees of the module's own thread through the calls
// it makes (so that every host that links it can export them): the kernel id
// of the thread that named itself "SysWatch" (0 until one did), the passes
// ended on that thread, counted as its sleep of kPassEndSleepMs returns
// (over every start of the module), and that thread's CPU time, seconds
// (none before it named itself, or once it has ended).
long SysWatchThreadId();
unsigned long ModulePasses();
std::optional<double> SysWatchCpuSeconds();

// A thread's CPU time in nanoseconds, from its CPU clock (the one that
// pthread_getcpuclockid gives, made from the kernel thread id): finer than
// the stat file's clock ticks, which round a watcher's pass to 0 or 10 ms.
// False when it is no thread of this process (it has ended).
bool ThreadCpuNs(long nTid, unsigned long long& nNs);

}  // namespace hostsvc
