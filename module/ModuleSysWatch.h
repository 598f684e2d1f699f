// The module's facade: the one IModuleBase that GetModuleBase hands out. It
// owns the worker and forwards to it. Driven from one controlling thread.
#pragma once

#include "module/ModuleBase.h"
#include "module/Singleton.h"

class CModuleSysWatchPriv;

class CModuleSysWatch : public IModuleBase, public CSingleton<CModuleSysWatch> {
 public:
  // Records itself as CSingleton<CModuleSysWatch>::m_pInstance.
  CModuleSysWatch();

  // True from the first StartWork on, whether it succeeded or not.
  bool IsWork() override;
  // Creates and starts a worker. A worker left by an earlier StartWork is
  // stopped and destroyed first.
  bool StartWork() override;
  // Stops the worker and keeps it; false when there is none.
  bool StopWork() override;
  // Destroys the worker, stopping it first if StopWork did not.
  ~CModuleSysWatch() override;

  // The worker: owned; null until the first StartWork. Read by the message
  // handler, and unchanged from the end of StartWork until destruction.
  CModuleSysWatchPriv* m_pPriv;
};
