// A worker whose real loop runs on a simulated host, held by a PassGate at
// the end of every pass, so that a test runs it pass by pass and looks at it
// in between (through SysWatchPrivPeer).
#pragma once

#include <gtest/gtest.h>

#include "simhost/SimHost.h"
#include "syswatch/SysWatchPriv.h"
#include "tests/testhost/Peer.h"

class WatchLoop {
 public:
  explicit WatchLoop(simhost::SimHost& host) : m_gate(host) {}
  ~WatchLoop() {
    m_gate.Open();
    m_worker.StopWork();
  }

  CModuleSysWatchPriv& Worker() { return m_worker; }
  SysWatchPrivPeer::Table& Table() { return SysWatchPrivPeer::TableOf(m_worker); }

  // Lets the loop make n (at least 1) more passes (the first call starts it)
  // and waits until it is held at the end of the last one.
  void RunPasses(unsigned long n) {
    if (!m_bStarted) {
      ASSERT_TRUE(m_worker.StartWork());
      m_bStarted = true;
      m_gate.WaitForPause(1);
      --n;
    }
    m_gate.Steps(n);
  }
  unsigned long Passes() { return m_gate.Pauses(); }

 private:
  simhost::PassGate m_gate;
  CModuleSysWatchPriv m_worker;
  bool m_bStarted = false;
};
