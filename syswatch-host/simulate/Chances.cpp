/*
 * Draws one run's chances from a single generator state, so each value depends on the seed and on
 * the order of the calls. Without a seed the state is never touched and the answers are fixed.
 */
#include "syswatch-host/simulate/Chances.h"

#include <cmath>

#include "hostsvc/Throttle.h"
#include "simhost/SimHost.h"
#include "syswatch-host/common/Random.h"

namespace swhost {

// m_nState must be declared before m_dLateScale, whose initializer draws from it. A uniform draw
// of 0.5 gives a scale of 4, the square root of 16.
CMachineChances::CMachineChances(uint64_t nSeed)
    : m_bDrawn(true),
      m_nState(nSeed),
      m_dLateScale(std::exp(std::log(kMostLateScale) * NextUniform(m_nState))) {}

uint64_t CMachineChances::Below(uint64_t nBound) {
  // The top bits: nBound is small, and the bias of a modulus of 2^64 nil.
  return static_cast<uint64_t>((static_cast<unsigned __int128>(NextRandom(m_nState)) * nBound) >>
                               64);
}

uint64_t CMachineChances::TickPhaseUs() { return m_bDrawn ? Below(simhost::kUsPerTick) : 0; }

uint64_t CMachineChances::StartOffsetUs() {
  return m_bDrawn ? Below(static_cast<uint64_t>(hostsvc::kThrottleSlice.count())) : 0;
}

// The + 1 makes the upper end reachable: a mean of 260 at scale 1 gives 0 to 520.
uint64_t CMachineChances::LateUs(uint64_t nMeanUs) {
  if (!m_bDrawn) return nMeanUs;
  return Below(
      static_cast<uint64_t>(std::llround(2 * static_cast<double>(nMeanUs) * m_dLateScale)) + 1);
}

uint64_t CMachineChances::ModuleLateUs(uint64_t nMeanUs) { return m_bDrawn ? LateUs(nMeanUs) : 0; }

uint64_t RunSeed(uint64_t nSeed, unsigned long nRun) {
  // Neighbouring seeds and runs give unrelated draws.
  uint64_t nState = nSeed ^ (static_cast<uint64_t>(nRun) * 0xd1b54a32d192ed03ULL);
  return NextRandom(nState);
}

}  // namespace swhost
