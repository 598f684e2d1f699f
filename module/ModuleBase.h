// What a host sees of a loadable module, and the two entry points it looks up
// with dlsym.
#pragma once

// Never deleted through this interface: the host releases a module with its
// RemoveModule entry point.
class IModuleBase {
 public:
  virtual bool IsWork() = 0;
  virtual bool StartWork() = 0;
  virtual bool StopWork() = 0;
};

extern "C" {
IModuleBase* GetModuleBase();
void RemoveModule();
}

using GetModuleBaseFn = IModuleBase* (*)();
using RemoveModuleFn = void (*)();
