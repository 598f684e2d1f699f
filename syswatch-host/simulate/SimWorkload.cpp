/*
 * Works out how much CPU time each simulated thread has used at a virtual time.
 * CSimWorkload::AdvanceTo adds up the demand, parts the cores if they are capped, moves the
 * throttled and busy threads on, and then starts and ends churning ones; the query methods only
 * read what it left. Each CCycleThread asks its cycle function for work and length, and counts the
 * part of the cycle's user and system time that has passed. Demands also say when they may next
 * change, so time moves in jumps, only forward.
 */
#include "syswatch-host/simulate/SimWorkload.h"

#include <algorithm>
#include <cmath>

#include "simhost/SimHost.h"

namespace swhost {

namespace {

using simhost::kUsPerTick;
constexpr uint64_t kSliceUs = hostsvc::kThrottleSlice.count();
constexpr uint64_t kUsPerSecond = 1000000;
// The module's reads are system calls: of the SysWatch thread's CPU time
// with 3000 threads in the process, 45 of 53 ticks were system time.
constexpr uint64_t kWatcherSysPercent = 85;

// The working part of a slice at nLoad (the module's unit, capped at one CPU).
uint64_t BusyUs(unsigned int nLoad) { return kSliceUs * std::min(nLoad, kFullLoad) / kFullLoad; }

uint64_t ToUs(double dSeconds) { return static_cast<uint64_t>(std::llround(dSeconds * 1e6)); }

}  // namespace

CScheduleDemand::CScheduleDemand(std::vector<hostsvc::LoadPhase> vecPhases)
    : m_vecPhases(std::move(vecPhases)) {}

unsigned int CScheduleDemand::At(uint64_t nUs, uint64_t& nNextUs) const {
  double dLeft = 0;
  unsigned int nPercent =
      hostsvc::ScheduledDemand(m_vecPhases, static_cast<double>(nUs) / kUsPerSecond, dLeft);
  // The floor of 1 us keeps nNextUs beyond nUs when the rest of a phase rounds to 0; without it
  // CSimWorkload::AdvanceTo would loop at one instant. A single phase never changes.
  nNextUs = m_vecPhases.size() > 1 ? nUs + std::max<uint64_t>(ToUs(dLeft), 1) : kNever;
  return nPercent * 100;
}

CReplayDemand::CReplayDemand(std::vector<DemandStep> vecSteps) : m_vecSteps(std::move(vecSteps)) {}

unsigned int CReplayDemand::At(uint64_t nUs, uint64_t& nNextUs) const {
  // Finds the first step that begins after nUs; the one before it holds. With steps at 2 s (300)
  // and 5 s (800), 1 s gives 300 and next 2 s, while 5 s gives 800 and kNever.
  auto it = std::upper_bound(m_vecSteps.begin(), m_vecSteps.end(), nUs,
                             [](uint64_t n, const DemandStep& step) { return n < step.nFromUs; });
  nNextUs = it == m_vecSteps.end() ? kNever : it->nFromUs;
  return it == m_vecSteps.begin() ? it->nLoad : std::prev(it)->nLoad;
}

// Each part is rounded down by itself: 25 ms of which 9 ms system time is 1 + 0 ticks, not 2.
// nSysUs must not exceed nCpuUs, as the subtraction is unsigned.
uint64_t KernelTicks(uint64_t nCpuUs, uint64_t nSysUs) {
  return (nCpuUs - nSysUs) / kUsPerTick + nSysUs / kUsPerTick;
}

// Without chances the end mark stays 0, so the first AdvanceTo starts a cycle at once. With them
// the work marks stay 0, so nothing is counted before the offset.
CCycleThread::CCycleThread(CycleFn cycle, const WakeCost& wake, bool bPeriodic,
                           CMachineChances* pChances)
    : m_cycle(std::move(cycle)), m_wake(wake), m_bPeriodic(bPeriodic), m_pChances(pChances) {
  // Idle until the first cycle begins.
  if (m_pChances) m_nCycleEndUs = m_pChances->StartOffsetUs();
}

void CCycleThread::StartCycle() {
  // Set beforehand because a cycle function may leave either alone: the throttled thread's sets no
  // work at a load of 0.
  uint64_t nBusyUs = 0, nLengthUs = kNever;
  m_cycle(m_nNowUs, nBusyUs, nLengthUs);
  const bool bSleeps = nBusyUs < nLengthUs && nLengthUs != kNever;
  WakeCost cost = bSleeps ? m_wake : WakeCost{0, 0, 0};
  if (bSleeps && m_pChances && !m_bPeriodic) cost.nLateUs = m_pChances->LateUs(m_wake.nLateUs);
  m_nCycleStartUs = m_nNowUs;
  // For 100 us of work in a 10 ms slice from 0, with the measured wake cost (45, 15, 260), user
  // time ends at 130, system time at 145 and the cycle at 10260.
  m_nUserEndUs = m_nNowUs + nBusyUs + cost.nCpuUs - cost.nSysUs;
  m_nSysEndUs = m_nUserEndUs + cost.nSysUs;
  // The end never falls before the system time's, or the next cycle would cut counted work short.
  // The minimum of 1 us keeps AdvanceTo moving and the period in SkipWholeCycles from being 0.
  m_nCycleEndUs =
      nLengthUs == kNever
          ? kNever
          : std::max(m_nNowUs + std::max<uint64_t>(nLengthUs + cost.nLateUs, 1), m_nSysEndUs);
}

// Must follow StartCycle directly, while m_nNowUs is still the cycle's start. With a period of
// 10260 us and 2 s to go it counts 194 cycles at once and leaves 9560 us to AdvanceTo.
void CCycleThread::SkipWholeCycles(uint64_t nUs) {
  if (m_nCycleEndUs == kNever) return;
  const uint64_t nPeriodUs = m_nCycleEndUs - m_nCycleStartUs;
  const uint64_t nWhole = (nUs - m_nNowUs) / nPeriodUs;
  if (nWhole == 0) return;
  // Each whole cycle: user time to m_nUserEndUs, then system time to m_nSysEndUs.
  Add(m_nUserUs, m_nUserRest, nWhole * (m_nUserEndUs - m_nCycleStartUs));
  Add(m_nSysUs, m_nSysRest, nWhole * (m_nSysEndUs - m_nUserEndUs));
  const uint64_t nSkipUs = nWhole * nPeriodUs;
  // All marks move by the same amount, so the thread stands at the start of an identical cycle.
  m_nNowUs += nSkipUs;
  m_nCycleStartUs += nSkipUs;
  m_nUserEndUs += nSkipUs;
  m_nSysEndUs += nSkipUs;
  m_nCycleEndUs += nSkipUs;
}

void CCycleThread::Add(uint64_t& nCounter, uint64_t& nRest, uint64_t nUs) const {
  if (m_nSharePpm == kWholeShare) {
    nCounter += nUs;
    return;
  }
  // The remainder is carried over, so many short spans lose nothing to rounding: 10 us at 333333
  // millionths counts 3 us and keeps 333330.
  const uint64_t nPpm = nUs * m_nSharePpm + nRest;
  nCounter += nPpm / kWholeShare;
  nRest = nPpm % kWholeShare;
}

void CCycleThread::AdvanceTo(uint64_t nUs) {
  // The part of [from, to) that lies in [start, end).
  auto overlap = [](uint64_t nFrom, uint64_t nTo, uint64_t nStart, uint64_t nEnd) {
    const uint64_t nA = std::max(nFrom, nStart), nB = std::min(nTo, nEnd);
    return nA < nB ? nB - nA : 0;
  };
  while (m_nNowUs < nUs) {
    if (m_nNowUs >= m_nCycleEndUs) {
      StartCycle();
      if (m_bPeriodic) SkipWholeCycles(nUs);
    }
    // Each round stops at nUs or the cycle's end, whichever is first. A span that ends mid-work
    // counts only its part, and the next call continues from there.
    const uint64_t nUntil = std::min(nUs, m_nCycleEndUs);
    Add(m_nUserUs, m_nUserRest, overlap(m_nNowUs, nUntil, m_nCycleStartUs, m_nUserEndUs));
    Add(m_nSysUs, m_nSysRest, overlap(m_nNowUs, nUntil, m_nUserEndUs, m_nSysEndUs));
    m_nNowUs = nUntil;
  }
}

// The throttled thread's cycle function holds this, so the workload must stay where it was built;
// demand is kept by reference and must outlive it.
CSimWorkload::CSimWorkload(const WorkloadShape& shape, const IDemand& demand,
                           const ChurnShape& churn, const WakeCost& wake, CMachineChances* pChances)
    : m_demand(demand),
      m_churn(churn),
      m_nBusyLoad(shape.nBusyLoad),
      m_nCpus(shape.nCpus),
      m_throttled(
          [this](uint64_t nUs, uint64_t& nBusyUs, uint64_t& nLengthUs) {
            uint64_t nNextUs = kNever;
            unsigned int nLoad = m_demand.At(nUs, nNextUs);
            if (nLoad == 0) {
              // A demand of 0 makes one long sleep up to the next change: begun at 5.02 s with the
              // change at 8 s, it lasts 2.98 s.
              nLengthUs = nNextUs == kNever ? kNever : nNextUs - nUs;
              return;
            }
            nBusyUs = BusyUs(nLoad);
            // The ratio is read anew for each cycle, so a change takes effect only when the cycle
            // under way ends.
            nLengthUs = kSliceUs * std::max(hostsvc::SleepRatio(), 1u);
          },
          wake, false, pChances),
      m_churnDraws(churn) {
  // `run` takes the stop signals on a thread of its own, started first.
  m_vecFixedNames.push_back("Signals");
  auto addIdle = [this, &shape] {
    for (unsigned int i = 1; i <= shape.nIdleThreads; ++i)
      m_vecFixedNames.push_back("Idle-" + std::to_string(i));
  };
  auto addThrottled = [this] {
    // Thread ids follow from positions in m_vecFixedNames, so each index is noted just before its
    // name is added, and the order of these calls decides the ids.
    m_nThrottledAt = m_vecFixedNames.size();
    m_vecFixedNames.push_back("Throttled");
  };
  if (shape.bIdleFirst)
    addIdle();
  else
    addThrottled();
  m_nBusyAt = m_vecFixedNames.size();
  for (unsigned int i = 1; i <= shape.nBusyThreads; ++i) {
    m_vecFixedNames.push_back("Busy-" + std::to_string(i));
    const uint64_t nBusyUs = BusyUs(shape.nBusyLoad * 100);
    m_vecBusy.emplace_back(
        [nBusyUs](uint64_t, uint64_t& nBusy, uint64_t& nLength) {
          nBusy = nBusyUs;
          nLength = kSliceUs;
        },
        wake, true, pChances);
  }
  if (shape.bIdleFirst)
    addThrottled();
  else
    addIdle();
  // `run` starts the churning threads from a thread of their own.
  if (churn.dPerMinute > 0) m_vecFixedNames.push_back("Churner");
  m_nWatcherAt = m_vecFixedNames.size();
  m_vecFixedNames.push_back("SysWatch");
  m_vecFixedNames.push_back("Poller");
  m_nNextTid = FixedTid(m_vecFixedNames.size());
  uint64_t nNext = 0;
  m_nDemand = m_demand.At(0, nNext);
}

void CSimWorkload::Churn(uint64_t nUs) {
  while (m_churnDraws.NextStartUs() <= nUs) {
    const long nTid = m_nNextTid++;
    // Taken before the limit is tested, so that a refused start still uses up its id and its draw.
    const uint64_t nEndUs = m_churnDraws.TakeEndUs();
    // Bounds the process however unlucky the draw: a start beyond it fails.
    if (m_dqChurners.size() >= CChurnDraws::kMaxAlive) continue;
    // Kept in the order of their ends, so that the ended ones leave from the front.
    auto it = std::upper_bound(m_dqChurners.begin(), m_dqChurners.end(), nEndUs,
                               [](uint64_t n, const Churner& c) { return n < c.nEndUs; });
    m_dqChurners.insert(it, {nTid, nEndUs});
    m_vecChurnTids.push_back(nTid);
  }
  // Runs after the starts, so a thread that both began and ended within the span is removed too.
  // Ids are added in rising order, which keeps m_vecChurnTids sorted for the search.
  for (; !m_dqChurners.empty() && m_dqChurners.front().nEndUs <= nUs; m_dqChurners.pop_front())
    m_vecChurnTids.erase(
        std::lower_bound(m_vecChurnTids.begin(), m_vecChurnTids.end(), m_dqChurners.front().nTid));
}

void CSimWorkload::AdvanceTo(uint64_t nUs) {
  for (uint64_t nAt = m_nNowUs; nAt < nUs;) {
    uint64_t nNextUs = kNever;
    unsigned int nLoad = m_demand.At(nAt, nNextUs);
    const uint64_t nUntil = std::min(nUs, nNextUs);
    // Demand times time, step by step: 2 s at 300 and 1 s at 800 add 1,400,000,000, which is 0.14
    // CPU seconds once divided by kFullLoad.
    m_nDemandLoadUs += (nUntil - nAt) * nLoad;
    nAt = nUntil;
  }
  m_nNowUs = nUs;
  uint64_t nNext = 0;
  m_nDemand = m_demand.At(nUs, nNext);
  // Needs the m_nDemand just set, and must precede the threads' advance, since the shares hold for
  // the whole span. With m_nCpus 0 there is no cap and the shares stay whole.
  if (m_nCpus) ShareCores();
  m_throttled.AdvanceTo(nUs);
  for (CCycleThread& busy : m_vecBusy) busy.AdvanceTo(nUs);
  if (m_churn.dPerMinute > 0) Churn(nUs);
}

void CSimWorkload::ShareCores() {
  // What each working thread asks for, in millionths of a core: the busy
  // threads their load, the throttled thread its demand's slice of each
  // cycle of ratio slices.
  constexpr uint64_t kCore = CCycleThread::kWholeShare;
  const uint64_t nBusyAsks = kCore * std::min(m_nBusyLoad, 100u) / 100;
  const uint64_t nThrottledAsks =
      kCore * std::min(m_nDemand, kFullLoad) / kFullLoad / std::max(hostsvc::SleepRatio(), 1u);
  // Water filling: the least demanding get all they ask for, the others an
  // equal part of what is left.
  std::vector<uint64_t> vecAsks(m_vecBusy.size(), nBusyAsks);
  vecAsks.push_back(nThrottledAsks);
  std::sort(vecAsks.begin(), vecAsks.end());
  // With 2 cores, three busy threads at 100 % and a throttled one asking for 200000, the first
  // round grants the 200000; the rest is 1800000 / 3 = 600000 each, so the busy threads get a
  // share of 60 %.
  uint64_t nLeft = kCore * m_nCpus, nFair = kCore;
  for (size_t i = 0; i < vecAsks.size(); ++i) {
    nFair = nLeft / (vecAsks.size() - i);
    if (vecAsks[i] > nFair) break;
    nLeft -= vecAsks[i];
    // Back to a whole core after each ask that fits: if all fit, nobody is cut, as no ask exceeds
    // one core.
    nFair = kCore;
  }
  auto share = [nFair](uint64_t nAsks) {
    // An ask of 0 takes the first branch, so the division never sees it.
    return nAsks <= nFair ? CCycleThread::kWholeShare : nFair * CCycleThread::kWholeShare / nAsks;
  };
  for (CCycleThread& busy : m_vecBusy) busy.SetShare(share(nBusyAsks));
  m_throttled.SetShare(share(nThrottledAsks));
}

uint64_t CSimWorkload::ProcessCpuUs() const {
  uint64_t nUs = m_throttled.CpuUs() + m_nWatcherCpuUs;
  for (const CCycleThread& busy : m_vecBusy) nUs += busy.CpuUs();
  return nUs;
}

// Both the process total and ForEachThread use this, so the rounding agrees between them.
uint64_t CSimWorkload::WatcherSysUs() const { return m_nWatcherCpuUs * kWatcherSysPercent / 100; }

uint64_t CSimWorkload::ProcessSysUs() const {
  uint64_t nUs = m_throttled.SysUs() + WatcherSysUs();
  for (const CCycleThread& busy : m_vecBusy) nUs += busy.SysUs();
  return nUs;
}

std::vector<SimThread> CSimWorkload::Threads() const {
  std::vector<SimThread> vecThreads;
  vecThreads.reserve(1 + m_vecFixedNames.size() + m_vecChurnTids.size());
  ForEachThread([&vecThreads](long nTid, const char* pszName, uint64_t nCpuUs, uint64_t nSysUs) {
    vecThreads.push_back({nTid, pszName, nCpuUs, nSysUs});
  });
  return vecThreads;
}

std::string CSimWorkload::ThreadName(long nTid) const {
  if (nTid == kFirstTid) return "syswatch-host";
  // Id 1001 gives 0, the first fixed name; a lower id goes negative and falls through to the empty
  // name.
  const long nFixed = nTid - FixedTid(0);
  if (nFixed >= 0 && static_cast<size_t>(nFixed) < m_vecFixedNames.size())
    return m_vecFixedNames[static_cast<size_t>(nFixed)];
  if (std::binary_search(m_vecChurnTids.begin(), m_vecChurnTids.end(), nTid)) return "Churn";
  return std::string();
}

}  // namespace swhost
