#include "syswatch-host/run/PassCounter.h"

namespace swhost {

namespace {

constexpr unsigned long kPassEndSleepMs = 1000;

}  // namespace

void CPassCounter::SleepMs(unsigned long nMs) {
  EnvWrapper::SleepMs(nMs);
  // Counted when the sleep is over: the pass has ended then.
  if (nMs == kPassEndSleepMs) ++m_nPasses;
}

}  // namespace swhost
