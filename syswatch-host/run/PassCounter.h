// Counts the module's passes: each pass ends with one sleep of
// hostsvc::kPassEndSleepMs through the host's msleep, the only sleep of that
// length (hostsvc/ModulePass.h).
// Installed as the host's environment for its lifetime, over the one it
// found, to which it passes every call on.
#pragma once

#include <atomic>

#include "hostsvc/Env.h"

namespace swhost {

class CPassCounter : public hostsvc::EnvWrapper {
 public:
  CPassCounter() : EnvWrapper(hostsvc::CurrentEnv()) {}

  void SleepMs(unsigned long nMs) override;

  // Passes ended so far.
  unsigned long Passes() const { return m_nPasses.load(); }

 private:
  CPassCounter(const CPassCounter&) = delete;
  CPassCounter& operator=(const CPassCounter&) = delete;

  std::atomic<unsigned long> m_nPasses{0};
  hostsvc::ScopedEnv m_installed{this};  // last: installed once all else is built
};

}  // namespace swhost
