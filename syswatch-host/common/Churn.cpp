/*
 * Draws thread starts and ends from one seeded random state, one start ahead. The constructor
 * draws the first start; TakeEndUs then draws a life before the next gap, an order that fixes the
 * sequence for a seed.
 */
#include "syswatch-host/common/Churn.h"

#include <algorithm>
#include <cmath>

#include "syswatch-host/common/Random.h"

namespace swhost {

namespace {

uint64_t ToUs(double dSeconds) { return static_cast<uint64_t>(std::llround(dSeconds * 1e6)); }

}  // namespace

CChurnDraws::CChurnDraws(const ChurnShape& shape) : m_shape(shape), m_nRandom(shape.nSeed) {
  if (m_shape.dPerMinute > 0) m_nNextStartUs = GapUs();
}

double CChurnDraws::Uniform() { return NextUniform(m_nRandom); }

uint64_t CChurnDraws::GapUs() {
  // At 60 a minute, a draw of 0.5 gives 693147 microseconds; the minimum of 1 keeps starts
  // advancing.
  return std::max<uint64_t>(ToUs(-std::log(Uniform()) * 60 / m_shape.dPerMinute), 1);
}

uint64_t CChurnDraws::TakeEndUs() {
  const uint64_t nEndUs =
      m_nNextStartUs + std::max<uint64_t>(ToUs(2 * m_shape.dLife * Uniform()), 1);
  m_nNextStartUs += GapUs();
  return nEndUs;
}

}  // namespace swhost
