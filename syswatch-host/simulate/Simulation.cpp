/*
 * Turns the module's sleeps into virtual time. The loop's SleepMs first goes through AtLoopSleep,
 * which tells ratio changes, asks the monitor or parks the loop at the end, then moves the clock
 * and calls Advance for the workload, the due rows and the kernel files. m_advanceMutex guards the
 * workload, the chances and the row counters; m_endMutex guards the begin, end and release
 * handshake. The driver calls Begin, WaitForEnd and Release in that order.
 */
#include "syswatch-host/simulate/Simulation.h"

#include <algorithm>
#include <cstdio>

#include "hostsvc/Log.h"
#include "reading/MonitorQuery.h"
#include "syswatch-host/common/TaskStat.h"

namespace swhost {

namespace {

using simhost::kUsPerTick;
constexpr uint64_t kUsPerSecond = 1000000;

}  // namespace

std::string VirtualSeconds(uint64_t nUs) {
  char szBuf[64];
  // Any remainder picks the second form, even one that rounds away: 90000400 us prints as "90.000
  // s".
  if (nUs % kUsPerSecond == 0)
    snprintf(szBuf, sizeof(szBuf), "%llu s", static_cast<unsigned long long>(nUs / kUsPerSecond));
  else
    snprintf(szBuf, sizeof(szBuf), "%.3f s", static_cast<double>(nUs) / kUsPerSecond);
  return szBuf;
}

// The duration must be above 0, since AddRow divides by the span since the last row. One under a
// second puts the first row at its end.
CSimulation::CSimulation(CSimWorkload& workload, uint64_t nDurationUs, COutputs& outputs,
                         CMachineChances& chances)
    : m_workload(workload),
      m_chances(chances),
      m_nEndUs(nDurationUs),
      m_outputs(outputs),
      m_driver(std::this_thread::get_id()),
      m_nOriginUs(StartClock(chances.TickPhaseUs())),
      m_nRatio(hostsvc::SleepRatio()),
      m_nNextRowUs(std::min(kUsPerSecond, nDurationUs)) {
  hostsvc::SetLogSink([this](const hostsvc::LogRecord& record) {
    const uint64_t nAtUs = VirtualUs();
    hostsvc::CMutexLock lock(&m_endMutex);
    if (!m_bEnded) m_outputs.Notice(nAtUs, record.strText);
  });
  // The module reads the kernel files before its first sleep, so the workload's threads must be
  // there already.
  SetFirstKernelFiles();
}

// The sink holds a pointer to this object and has to go before the members it uses.
CSimulation::~CSimulation() { hostsvc::SetLogSink(nullptr); }

uint64_t CSimulation::VirtualUs() { return NowUs() - m_nOriginUs; }

unsigned long CSimulation::StartClock(uint64_t nUs) {
  AdvanceClockUs(nUs);
  return NowUs();
}

uint64_t CSimulation::ModuleLateUs() {
  hostsvc::CMutexLock lock(&m_advanceMutex);
  return m_chances.ModuleLateUs(kMeasuredWakeCost.nLateUs);
}

// AtLoopSleep runs before the clock moves, so what it records carries the time at which the sleep
// began. The driver's sleeps skip it and leave m_passPoint to the loop's thread.
void CSimulation::SleepMs(unsigned long nMs) {
  const bool bLoop = std::this_thread::get_id() != m_driver;
  const hostsvc::PassPoint ePoint = bLoop ? m_passPoint.Sleeping(nMs) : hostsvc::PassPoint::Other;
  if (bLoop) AtLoopSleep(ePoint);
  simhost::SimHost::SleepMs(nMs);
  if (const uint64_t nLateUs = ModuleLateUs()) AdvanceClockUs(nLateUs);
  Advance(VirtualUs());
  // Counted after Advance: a row that falls within the sleep ending a pass does not include that
  // pass.
  if (ePoint == hostsvc::PassPoint::PassEnd) ++m_nPasses;
}

void CSimulation::AtLoopSleep(hostsvc::PassPoint ePoint) {
  // The module holds its lock only in the threads' sampling.
  const bool bLocked = ePoint == hostsvc::PassPoint::ThreadSampling;
  const uint64_t nNowUs = VirtualUs();
  {
    hostsvc::CMutexLock lock(&m_endMutex);
    while (!m_bBegun) m_endChanged.Wait(m_endMutex);
    // Once released, the loop's later sleeps leave here and record nothing.
    if (m_bEnded) return;
    // The module sets the ratio just before the sleep that ends its pass.
    if (nNowUs < m_nEndUs) TellRatio(nNowUs);
    // Asking now would need the lock the module holds. The end waits for the next unlocked sleep
    // too, so the loop may park somewhat after m_nEndUs.
    if (bLocked) return;
    if (nNowUs >= m_nEndUs || m_bWriteFailed) {
      // Set before the wait, so that WaitForEnd can return and the log sink drops later lines
      // while the loop is parked.
      m_bEnded = true;
      m_endChanged.SignalAll();
      while (!m_bReleased) m_endChanged.Wait(m_endMutex);
      return;
    }
  }
  // Asked with m_endMutex free again: a line logged while the monitor answers takes that lock in
  // the sink.
  TableAnswer answer = swread::Ask(swread::AskMonitor);
  NameThreads(answer);
  m_outputs.Table(nNowUs, answer);
}

void CSimulation::NameThreads(TableAnswer& answer) {
  hostsvc::CMutexLock lock(&m_advanceMutex);
  for (ThreadRow& row : answer.vecRows) row.strName = m_workload.ThreadName(row.nTid);
}

void CSimulation::Begin() {
  hostsvc::CMutexLock lock(&m_endMutex);
  m_bBegun = true;
  m_endChanged.SignalAll();
}

void CSimulation::TellRatio(uint64_t nNowUs) {
  const unsigned int nRatio = hostsvc::SleepRatio();
  if (nRatio == m_nRatio) return;
  m_outputs.RatioChange(nNowUs, m_nRatio, nRatio);
  m_nRatio = nRatio;
}

void CSimulation::WaitForEnd() {
  hostsvc::CMutexLock lock(&m_endMutex);
  while (!m_bEnded) m_endChanged.Wait(m_endMutex);
}

void CSimulation::Release() {
  hostsvc::CMutexLock lock(&m_endMutex);
  // Sets m_bBegun as well, so a loop still held in its first sleep gets free when the run is given
  // up before Begin.
  m_bBegun = m_bReleased = true;
  m_endChanged.SignalAll();
}

// Uses the totals frozen by the last row, because sleeps after the end still advance the workload.
RunEnd CSimulation::End() const {
  hostsvc::CMutexLock lock(&m_advanceMutex);
  RunEnd end;
  end.nElapsedUs = m_bWriteFailed ? m_nLastRowUs : m_nEndUs;
  end.meter.dElapsed = static_cast<double>(end.nElapsedUs) / kUsPerSecond;
  end.meter.nPasses = m_nPassesAtEnd;
  end.nThrottledGotUs = m_nThrottledGotUs;
  end.nThrottledAskedUs = m_nThrottledAskedUs;
  return end;
}

void CSimulation::Advance(uint64_t nUs) {
  hostsvc::CMutexLock lock(&m_advanceMutex);
  // The module's reads since the last sleep: its own thread's time.
  m_workload.SetWatcherCpuUs(ReadNs() / 1000);
  // One sleep may cross several rows. A duration of 2.5 s gives rows at 1, 2 and 2.5 s, then
  // kNever stops them, as it does after a failed write.
  while (m_nNextRowUs <= nUs) {
    m_workload.AdvanceTo(m_nNextRowUs);
    AddRow(m_nNextRowUs);
    // Moved only after AddRow, which measures its span from the previous row.
    m_nLastRowUs = m_nNextRowUs;
    m_nNextRowUs = m_nNextRowUs == m_nEndUs || m_bWriteFailed
                       ? kNever
                       : std::min(m_nNextRowUs + kUsPerSecond, m_nEndUs);
  }
  m_workload.AdvanceTo(nUs);
  SetKernelFiles();
}

void CSimulation::AddRow(uint64_t nUs) {
  // As `run` reads them: times() and the throttled thread's stat file.
  const uint64_t nProcTicks = KernelTicks(m_workload.ProcessCpuUs(), m_workload.ProcessSysUs());
  const uint64_t nThrottledTicks =
      KernelTicks(m_workload.ThrottledCpuUs(), m_workload.ThrottledSysUs());
  const uint64_t nRealTicks = (nUs - m_nLastRowUs) / kUsPerTick;
  MeterReading meter;
  meter.dElapsed = static_cast<double>(nUs) / kUsPerSecond;
  meter.nProcLoad = UsageOf(nProcTicks - m_nLastProcTicks, nRealTicks);
  meter.nThrottledLoad = UsageOf(nThrottledTicks - m_nLastThrottledTicks, nRealTicks);
  meter.nThrottledDemand = m_workload.ThrottledDemandLoad() / 100;
  const uint64_t nDemandLoadUs = m_workload.ThrottledDemandLoadUs();
  const uint64_t nSpanUs = nUs - m_nLastRowUs;
  // Half the span is added to round to the nearest: 45600000 over 1000000 us gives 46, not 45.
  meter.nThrottledMeanDemand =
      static_cast<unsigned int>((nDemandLoadUs - m_nLastDemandLoadUs + nSpanUs / 2) / nSpanUs);
  m_nLastDemandLoadUs = nDemandLoadUs;
  meter.nThrottledTid = m_workload.ThrottledTid();
  meter.nPasses = m_nPasses;
  meter.nWatcherCpuNs = m_workload.WatcherCpuUs() * 1000;
  m_nLastProcTicks = nProcTicks;
  m_nLastThrottledTicks = nThrottledTicks;
  m_outputs.Row(meter, hostsvc::SleepRatio());
  if (!m_outputs.WriteError().empty()) m_bWriteFailed = true;
  if (nUs == m_nEndUs || m_bWriteFailed) {
    m_nPassesAtEnd = m_nPasses;
    m_nThrottledGotUs = m_workload.ThrottledCpuUs();
    m_nThrottledAskedUs = m_workload.ThrottledDemandUs();
  }
}

void CSimulation::SetFirstKernelFiles() {
  hostsvc::CMutexLock lock(&m_advanceMutex);
  SetKernelFiles();
}

// Merges two lists that ascend by id, so ForEachThread must visit in that order. With 10, 12, 15
// listed and 10, 15, 17 alive, 12 is removed, 17 is added, and 10 and 15 are written only if their
// ticks changed.
void CSimulation::SetKernelFiles() {
  // Only what changed goes to the kernel files: most threads stay idle from
  // one sleep to the next.
  std::vector<ListedThread> vecNow;
  vecNow.swap(m_vecNextListed);
  vecNow.clear();
  std::vector<long> vecEnded;
  auto itListed = m_vecListed.begin();
  const auto itListedEnd = m_vecListed.end();
  m_workload.ForEachThread([&](long nTid, const char* pszName, uint64_t nCpuUs, uint64_t nSysUs) {
    const ListedThread now{nTid, (nCpuUs - nSysUs) / kUsPerTick, nSysUs / kUsPerTick};
    for (; itListed != itListedEnd && itListed->nTid < nTid; ++itListed)
      vecEnded.push_back(itListed->nTid);
    if (itListed == itListedEnd || itListed->nTid != nTid) {
      SetThread(nTid, now.nUtime, now.nStime, pszName);
    } else {
      if (itListed->nUtime != now.nUtime || itListed->nStime != now.nStime)
        SetThreadTicks(nTid, now.nUtime, now.nStime);
      ++itListed;
    }
    vecNow.push_back(now);
  });
  // Listed ids above the last living one were not passed in the walk; they have ended too.
  for (; itListed != itListedEnd; ++itListed) vecEnded.push_back(itListed->nTid);
  RemoveThreads(vecEnded);
  m_vecListed.swap(vecNow);
  // vecNow now holds the old list, whose room serves the next call.
  m_vecNextListed.swap(vecNow);
  const uint64_t nProcSysUs = m_workload.ProcessSysUs();
  SetProcessTicks((m_workload.ProcessCpuUs() - nProcSysUs) / kUsPerTick, nProcSysUs / kUsPerTick);
}

}  // namespace swhost
