#include "syswatch-host/run/PassCounter.h"

#include "hostsvc/ModulePass.h"

namespace swhost {

void CPassCounter::SleepMs(unsigned long nMs) {
  EnvWrapper::SleepMs(nMs);
  // Counted when the sleep is over: the pass has ended then.
  if (nMs == hostsvc::kPassEndSleepMs) ++m_nPasses;
}

}  // namespace swhost
