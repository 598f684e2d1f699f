// Running calls of a callee that a host service lets one thread replace
// (or withdraw) while other threads call it: a listener, a monitor face, a
// message handler. A replacement waits for the calls of the callee it
// replaced, and only for those: calls of the new callee start and end freely
// meanwhile, so steady traffic cannot hold the replacement up. It never
// waits for the calls that the replacing thread is itself inside of: a
// callee that replaces itself would otherwise wait for itself for ever.
#pragma once

#include "host/Mutex.h"

namespace hostsvc {

// The counts of one callee slot. Every member requires the mutex of the
// service that owns the count (its field is SYSWATCH_GUARDED_BY that mutex).
class CCallCount {
 public:
  CCallCount() = default;

  // Counts a call of the current callee; its CCallExit hands back the
  // generation returned.
  unsigned long Enter() {
    ++m_nCurrent;
    return m_nGen;
  }
  // The callee was replaced or withdrawn: the calls running now are retired,
  // and later calls count for the next one.
  void Retire() {
    m_nRetired += m_nCurrent;
    m_nCurrent = 0;
    ++m_nGen;
  }
  // Blocks until no retired call runs on another thread (idle is signalled
  // whenever a retired call ends), but those of other threads that wait
  // here from inside retired calls too. Returns the retired calls that the
  // calling thread itself is inside of, which it did not wait for.
  int WaitRetired(CMutex& mutex, CCondVar& idle) SYSWATCH_REQUIRES(mutex);

 private:
  friend class CCallExit;
  CCallCount(const CCallCount&) = delete;
  CCallCount& operator=(const CCallCount&) = delete;

  // True when a retired call ended.
  bool Leave(unsigned long nGen);

  unsigned long m_nGen = 0;
  int m_nCurrent = 0;  // calls of the current callee
  int m_nRetired = 0;  // calls of replaced callees
  // Retired calls of the threads that wait in WaitRetired from inside them.
  int m_nParked = 0;
};

// One call counted by a CCallCount, from its Enter (which the caller made
// under the mutex) to the end of this scope, on every way out (an exception
// included). While it lasts the calling thread is known to be inside it.
class CCallExit {
 public:
  // REQUIRES: nGen is what pCount->Enter() returned for this call.
  CCallExit(CMutex* pMutex, CCondVar* pIdle, CCallCount* pCount, unsigned long nGen);
  ~CCallExit();

 private:
  friend class CCallCount;
  // Calls of pCount that the calling thread is inside of, of a generation
  // before nGen.
  static int OwnCallsBefore(const CCallCount* pCount, unsigned long nGen);

  // Out of the destructor, which the thread-safety analysis does not check.
  void Leave();

  CCallExit(const CCallExit&) = delete;
  CCallExit& operator=(const CCallExit&) = delete;
  CMutex* const m_pMutex;
  CCondVar* const m_pIdle;
  CCallCount* const m_pCount SYSWATCH_PT_GUARDED_BY(m_pMutex);
  const unsigned long m_nGen;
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
