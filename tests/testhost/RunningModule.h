// The module started on a simulated host, its loop held at the end of its
// first pass: the table then changes only when the test changes it, and
// requests are delivered while the loop holds no lock.
#pragma once

#include "module/ModuleSysWatch.h"
#include "simhost/SimHost.h"
#include "syswatch/SysWatchPriv.h"

namespace testhost {

class RunningModule {
 public:
  // Script the host before this runs: the first pass sees the script.
  explicit RunningModule(simhost::SimHost& host) : m_gate(host), m_pModule(GetModuleBase()) {
    m_bStarted = m_pModule->StartWork();
    if (m_bStarted) m_gate.WaitForPause(1);
  }
  ~RunningModule() {
    m_gate.Open();  // the loop must reach its stop flag
    m_pModule->StopWork();
    RemoveModule();
  }

  bool Started() const { return m_bStarted; }
  simhost::PassGate& Gate() { return m_gate; }
  CModuleSysWatchPriv& Worker() { return *CSingleton<CModuleSysWatch>::m_pInstance->m_pPriv; }

 private:
  simhost::PassGate m_gate;
  IModuleBase* m_pModule;
  bool m_bStarted = false;
};

}  // namespace testhost
