// Counts the module's passes: each pass ends with one 1000 ms sleep through
// the host's msleep, the only sleep of that length (sampling sleeps 2000 ms).
// Installed as the host's environment, it passes every call on.
#pragma once

#include <atomic>

#include "hostsvc/Env.h"

namespace host {

class CPassCounter : public hostsvc::Env {
 public:
  CPassCounter();   // installs itself
  ~CPassCounter() override;  // restores the environment it found

  void SleepMs(unsigned long nMs) override;
  bool ReadFileLines(const std::string& strPath, std::vector<std::string>& lLines,
                     unsigned int nLimit) override;

  // Passes ended so far.
  unsigned long Passes() const { return m_nPasses.load(); }

 private:
  CPassCounter(const CPassCounter&) = delete;
  CPassCounter& operator=(const CPassCounter&) = delete;

  hostsvc::Env* m_pNext;
  std::atomic<unsigned long> m_nPasses{0};
};

}  // namespace host
