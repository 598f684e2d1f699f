// The simulated host that `simulate` runs the module on: the SimHost's
// virtual clock and kernel files, made from a CSimWorkload as virtual time
// goes by, and what `run` would see on it: one trace row a virtual second,
// the module's answers through the monitor, its ratio changes and notices,
// all handed to the run's outputs.
//
// Everything happens inside the module's own sleeps, on its "SysWatch"
// thread, which waits in its first sleep until the module has started:
// each sleep advances the workload, writes the rows of the seconds
// it crosses and sets the kernel's counters for the module's next reads. The
// monitor is asked where the module holds no lock: in the sleep that ends a
// pass and in the process measurement that follows it. At the first such
// sleep from the end of the duration on the loop waits until the driver
// releases it, so that the driver can ask for the thread report meanwhile;
// nothing after the end is recorded. A row that an output could not write
// ends the run there, as the end would. So one run is like every other. Each
// change of the sleep ratio and each line the module logs goes to the
// outputs as it comes, with its virtual time.
//
// Installs itself as the host's environment and log sink; the module must
// be stopped before it is destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "hostsvc/ModulePass.h"
#include "hostsvc/Mutex.h"
#include "simhost/SimHost.h"
#include "syswatch-host/common/Output.h"
#include "syswatch-host/common/Readings.h"
#include "syswatch-host/simulate/Chances.h"
#include "syswatch-host/simulate/SimWorkload.h"

namespace swhost {

// "90 s", or "90.500 s" for a part of one.
std::string VirtualSeconds(uint64_t nUs);

class CSimulation : public simhost::SimHost {
 public:
  // Constructed on the driver's thread, which from then on never sleeps
  // through the host but for the module's calls it makes itself.
  // Rows and events go to outputs. The clock starts at chances' tick phase,
  // and each sleep of the module wakes as late as they draw; the workload
  // draws from the same chances, which outlive the simulation.
  CSimulation(CSimWorkload& workload, uint64_t nDurationUs, COutputs& outputs,
              CMachineChances& chances);
  ~CSimulation() override;

  void SleepMs(unsigned long nMs) override;

  // Lets the loop's first sleep go on once the module has started: until
  // then it waits, so that the module is whole before virtual time runs.
  void Begin();
  // Waits until the module's loop has reached the end and waits itself.
  void WaitForEnd();
  // Lets the loop go on; its sleeps then pass at once.
  void Release();

  // What the run came to, for the outputs' end.
  RunEnd End() const;

 private:
  uint64_t VirtualUs();
  // The clock moved on by nUs, then read: where virtual time starts.
  unsigned long StartClock(uint64_t nUs);
  // How late the sleep that just ended wakes up.
  uint64_t ModuleLateUs();
  void AtLoopSleep(hostsvc::PassPoint ePoint);
  // The names the modelled threads go by, for the outputs.
  void NameThreads(TableAnswer& answer);
  // Hands on a change of the ratio that the module set before nNowUs.
  void TellRatio(uint64_t nNowUs) SYSWATCH_REQUIRES(m_endMutex);
  // The workload up to nUs, the rows of the seconds on the way, the kernel's
  // counters at nUs.
  void Advance(uint64_t nUs);
  void AddRow(uint64_t nUs) SYSWATCH_REQUIRES(m_advanceMutex);
  void SetKernelFiles() SYSWATCH_REQUIRES(m_advanceMutex);
  // SetKernelFiles under its lock. Out of the constructor, so that clang's
  // analysis, which skips constructors, checks its lock.
  void SetFirstKernelFiles();

  // Advanced by the loop's and, after the end, the driver's sleeps.
  CSimWorkload& m_workload SYSWATCH_GUARDED_BY(m_advanceMutex);
  CMachineChances& m_chances SYSWATCH_GUARDED_BY(m_advanceMutex);
  const uint64_t m_nEndUs;
  COutputs& m_outputs;
  const std::thread::id m_driver;
  const unsigned long m_nOriginUs;

  // The loop's own, read by the driver only once it waits at the end.
  hostsvc::CPassTracker m_passPoint;
  unsigned long m_nPasses = 0;
  unsigned int m_nRatio;

  // The driver's and the loop's sleeps after the end both advance.
  mutable hostsvc::CMutex m_advanceMutex;
  uint64_t m_nNextRowUs SYSWATCH_GUARDED_BY(m_advanceMutex);
  uint64_t m_nLastRowUs SYSWATCH_GUARDED_BY(m_advanceMutex) = 0;
  uint64_t m_nLastProcTicks SYSWATCH_GUARDED_BY(m_advanceMutex) = 0;
  uint64_t m_nLastThrottledTicks SYSWATCH_GUARDED_BY(m_advanceMutex) = 0;
  uint64_t m_nLastDemandLoadUs SYSWATCH_GUARDED_BY(m_advanceMutex) = 0;
  // The threads in the kernel files, ascending by id, with their counters.
  struct ListedThread {
    long nTid;
    unsigned long nUtime, nStime;
  };
  std::vector<ListedThread> m_vecListed SYSWATCH_GUARDED_BY(m_advanceMutex);
  // The next m_vecListed, in room kept from sleep to sleep.
  std::vector<ListedThread> m_vecNextListed SYSWATCH_GUARDED_BY(m_advanceMutex);
  unsigned long m_nPassesAtEnd SYSWATCH_GUARDED_BY(m_advanceMutex) = 0;
  uint64_t m_nThrottledGotUs SYSWATCH_GUARDED_BY(m_advanceMutex) = 0;
  uint64_t m_nThrottledAskedUs SYSWATCH_GUARDED_BY(m_advanceMutex) = 0;
  // Set under the advance lock once a row could not be written, read under
  // the end lock too.
  std::atomic<bool> m_bWriteFailed = false;

  // Taken by the log sink under the logger's lock: nothing holding it logs.
  // Never taken before the advance lock (clang checks it within a function).
  hostsvc::CMutex m_endMutex SYSWATCH_ACQUIRED_AFTER(m_advanceMutex);
  hostsvc::CCondVar m_endChanged;
  bool m_bBegun SYSWATCH_GUARDED_BY(m_endMutex) = false;
  bool m_bEnded SYSWATCH_GUARDED_BY(m_endMutex) = false;
  bool m_bReleased SYSWATCH_GUARDED_BY(m_endMutex) = false;
};

}  // namespace swhost
