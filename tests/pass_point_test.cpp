// The host's reading of the module's pass (hostsvc/ModulePass.h) held to
// the module itself: each sleep of its loop, calm and busy, is where the
// host's tracker says it is.
#include <gtest/gtest.h>

#include <vector>

#include "hostsvc/ModulePass.h"
#include "module/ModuleSysWatch.h"
#include "simhost/SimHost.h"

namespace {

using hostsvc::PassPoint;

// Records the point of each sleep, then sleeps as the simulated host does.
class CTrackingHost : public simhost::SimHost {
 public:
  void SleepMs(unsigned long nMs) override {
    {
      hostsvc::CMutexLock lock(&m_mutex);
      m_lPoints.push_back(m_tracker.Sleeping(nMs));
    }
    simhost::SimHost::SleepMs(nMs);
  }
  std::vector<PassPoint> Points() {
    hostsvc::CMutexLock lock(&m_mutex);
    return m_lPoints;
  }

 private:
  hostsvc::CMutex m_mutex;
  hostsvc::CPassTracker m_tracker SYSWATCH_GUARDED_BY(m_mutex);
  std::vector<PassPoint> m_lPoints SYSWATCH_GUARDED_BY(m_mutex);
};

struct PassCase {
  const char* pszName;
  unsigned int nProcessLoad;
  std::vector<PassPoint> lTwoPasses;
};

const PassCase kPassCases[] = {
    {"Calm",
     0,
     {PassPoint::ProcessSampling, PassPoint::PassEnd, PassPoint::ProcessSampling,
      PassPoint::PassEnd}},
    {"Busy",
     5000,
     {PassPoint::ProcessSampling, PassPoint::ThreadSampling, PassPoint::PassEnd,
      PassPoint::ProcessSampling, PassPoint::ThreadSampling, PassPoint::PassEnd}},
};

TEST(PassPoint, EverySleepOfTheLoopIsWhereTheTrackerSays) {
  for (const PassCase& c : kPassCases) {
    SCOPED_TRACE(c.pszName);
    CTrackingHost host;
    host.SetProcessLoad(c.nProcessLoad);
    host.SetThread(100);
    host.SetThreadLoad(100, c.nProcessLoad);
    std::vector<PassPoint> lPoints;
    {
      simhost::PassGate gate(host);
      IModuleBase* pModule = GetModuleBase();
      ASSERT_TRUE(pModule->StartWork());
      gate.WaitForPause(1);
      gate.Step();
      lPoints = host.Points();
      gate.Open();
      pModule->StopWork();
      RemoveModule();
    }
    EXPECT_EQ(lPoints, c.lTwoPasses);
  }
}

}  // namespace
