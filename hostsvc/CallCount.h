// Running calls of a callee that a host service lets one thread replace
// (or withdraw) while other threads call it: a listener, a monitor face, a
// message handler. A replacement waits for the calls of the callee it
// replaced, and only for those: calls of the new callee start and end freely
// meanwhile, so steady traffic cannot hold the replacement up. It never
// waits for the calls that the replacing thread is itself inside of: a
// callee that replaces itself would otherwise wait for itself for ever.
#pragma once

#include <atomic>
#include <cstdint>

#include "hostsvc/Mutex.h"

namespace hostsvc {

// The counts of one callee slot. The members that take the mutex of the
// service that owns the count require it; so do Enter and the others for a
// field that is SYSWATCH_GUARDED_BY that mutex.
//
// Neither a call of the current callee nor its end needs the lock: the
// generation and the calls of the current callee share one atomic word, so
// that Enter (an increment), the end of such a call (a compare-and-swap that
// fails once the generation has moved on) and a retirement (an exchange under
// the mutex) see each call on exactly one side. Only the end of a retired
// call takes the lock, to wake the replacement waiting for it. A service that
// enters without its lock must check, after Enter, that the callee it reads
// is the one of the generation returned (see CMsgTransmit::TransmitMsg).
class CCallCount {
 public:
  CCallCount() = default;

  // Counts a call of the current callee; its CCallExit hands back the
  // generation returned.
  unsigned long Enter() { return m_word.fetch_add(1, std::memory_order_acquire) >> kGenShift; }
  // The generation that calls of the current callee count for.
  unsigned long Gen(CMutex& mutex) const SYSWATCH_REQUIRES(mutex) {
    (void)mutex;
    return Gen();
  }
  // The callee was replaced or withdrawn: the calls running now are retired,
  // and later calls count for the next generation. Returns the calls retired.
  int Retire(CMutex& mutex) SYSWATCH_REQUIRES(mutex) {
    (void)mutex;
    const uint64_t nNextGen = Gen() + 1;
    const int nCalls = static_cast<int>(
        m_word.exchange(nNextGen << kGenShift, std::memory_order_acq_rel) & kCallsMask);
    m_nRetired += nCalls;
    return nCalls;
  }
  // Blocks until no retired call runs on another thread (idle is signalled
  // whenever a retired call ends), but those of other threads that wait
  // here from inside retired calls too. Returns the retired calls that the
  // calling thread itself is inside of, which it did not wait for.
  int WaitRetired(CMutex& mutex, CCondVar& idle) SYSWATCH_REQUIRES(mutex);
  // True while a call counted here, retired or not, has not ended.
  bool Running(CMutex& mutex) const SYSWATCH_REQUIRES(mutex) {
    (void)mutex;
    return (m_word.load(std::memory_order_acquire) & kCallsMask) != 0 || m_nRetired != 0;
  }

  // Ends a call of generation nGen if that is still the current one, with
  // no lock; false when the call has been retired: then LeaveRetired ends it.
  bool LeaveCurrent(unsigned long nGen) {
    uint64_t nWord = m_word.load(std::memory_order_relaxed);
    while ((nWord >> kGenShift) == nGen) {
      if (m_word.compare_exchange_weak(nWord, nWord - 1, std::memory_order_release,
                                       std::memory_order_relaxed))
        return true;
    }
    return false;
  }
  // Ends a retired call; the caller signals the waiters.
  void LeaveRetired(CMutex& mutex) SYSWATCH_REQUIRES(mutex) {
    (void)mutex;
    --m_nRetired;
  }

 private:
  CCallCount(const CCallCount&) = delete;
  CCallCount& operator=(const CCallCount&) = delete;

  static constexpr int kGenShift = 32;
  static constexpr uint64_t kCallsMask = (uint64_t{1} << kGenShift) - 1;

  unsigned long Gen() const { return m_word.load(std::memory_order_relaxed) >> kGenShift; }

  // The generation (high half) and the calls of the current callee (low).
  std::atomic<uint64_t> m_word{0};
  int m_nRetired = 0;  // calls of replaced callees
  // Retired calls of the threads that wait in WaitRetired from inside them.
  int m_nParked = 0;
};

// One call counted by a CCallCount, from its Enter (which the caller made
// under the mutex) to the end of this scope, on every way out (an exception
// included). While it lasts the calling thread is known to be inside it.
// A service whose callees share one count but each live in storage of their
// own keeps in pnHolds the retired calls that still run in that storage
// (what Retire returned): the call drops its hold if it ends retired, under
// the lock.
class CCallExit {
 public:
  // REQUIRES: nGen is what pCount->Enter() returned for this call.
  CCallExit(CMutex* pMutex, CCondVar* pIdle, CCallCount* pCount, unsigned long nGen,
            int* pnHolds = nullptr);
  ~CCallExit();

 private:
  friend class CCallCount;  // WaitRetired asks OwnCallsBefore
  // Calls of pCount that the calling thread is inside of, of a generation
  // before nGen.
  static int OwnCallsBefore(const CCallCount* pCount, unsigned long nGen);

  // Out of the destructor, which the thread-safety analysis does not check.
  void Leave();

  CCallExit(const CCallExit&) = delete;
  CCallExit& operator=(const CCallExit&) = delete;
  CMutex* const m_pMutex;
  CCondVar* const m_pIdle;
  CCallCount* const m_pCount;
  const unsigned long m_nGen;
  int* const m_pnHolds SYSWATCH_PT_GUARDED_BY(m_pMutex);
  CCallExit* const m_pOuter;  // the call this thread was inside of before
};

// Sets a thread's flag for its scope: "this thread is inside a call of X",
// for a service that calls X under its own lock and refuses what X would
// deadlock on.
class CThreadFlag {
 public:
  explicit CThreadFlag(bool& bFlag) : m_bFlag(bFlag) { m_bFlag = true; }
  ~CThreadFlag() { m_bFlag = false; }

 private:
  CThreadFlag(const CThreadFlag&) = delete;
  CThreadFlag& operator=(const CThreadFlag&) = delete;
  bool& m_bFlag;
};

}  // namespace hostsvc
