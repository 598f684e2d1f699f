// What a host sees of a loadable module, and the two entry points it looks up
// with dlsym.
#pragma once

// A module as its host drives it, all from one controlling thread:
// GetModuleBase, then StartWork, which starts the module's own thread; then
// StopWork, which returns once that thread has ended (it may wait for the
// thread's current pass, up to about 5 s); then RemoveModule. StopWork comes
// before RemoveModule.
class IModuleBase {
 public:
  // True from the first StartWork on.
  virtual bool IsWork() = 0;
  // Starts the module's work; false when a part of it failed (StopWork still
  // undoes what started).
  virtual bool StartWork() = 0;
  // Ends the work; false when none was started.
  virtual bool StopWork() = 0;

 protected:
  // Never deleted through this interface: the host releases a module with its
  // RemoveModule entry point. Not virtual, so the vtable holds the three
  // operations alone.
  ~IModuleBase() = default;
};

extern "C" {
IModuleBase* GetModuleBase();
void RemoveModule();
}

using GetModuleBaseFn = IModuleBase* (*)();
using RemoveModuleFn = void (*)();
