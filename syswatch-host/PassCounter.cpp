#include "syswatch-host/PassCounter.h"

namespace host {

namespace {

constexpr unsigned long kPassEndSleepMs = 1000;

}  // namespace

CPassCounter::CPassCounter() : m_pNext(&hostsvc::CurrentEnv()) { hostsvc::SetEnv(this); }

CPassCounter::~CPassCounter() { hostsvc::SetEnv(m_pNext); }

void CPassCounter::SleepMs(unsigned long nMs) {
  m_pNext->SleepMs(nMs);
  // Counted when the sleep is over: the pass has ended then.
  if (nMs == kPassEndSleepMs) ++m_nPasses;
}

bool CPassCounter::ReadFileLines(const std::string& strPath, std::vector<std::string>& lLines,
                                 unsigned int nLimit) {
  return m_pNext->ReadFileLines(strPath, lLines, nLimit);
}

}  // namespace host
