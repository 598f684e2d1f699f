// The end of a call that a counter counts as running, on every way out of
// its scope (an exception included): the count drops under its mutex and
// whoever waits for it to reach 0 wakes.
#pragma once

#include <condition_variable>
#include <mutex>

namespace hostsvc {

class CCallExit {
 public:
  // REQUIRES: nRunning already counts this call.
  CCallExit(std::mutex& mutex, std::condition_variable& idle, int& nRunning)
      : m_mutex(mutex), m_idle(idle), m_nRunning(nRunning) {}
  ~CCallExit() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (--m_nRunning == 0) m_idle.notify_all();
  }

 private:
  CCallExit(const CCallExit&) = delete;
  CCallExit& operator=(const CCallExit&) = delete;
  std::mutex& m_mutex;
  std::condition_variable& m_idle;
  int& m_nRunning;
};

}  // namespace hostsvc
