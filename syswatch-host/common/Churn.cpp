/*
 * Draws each thread's start and end from one seeded generator, so the order of the draws is part
 * of the result.
 */
#include "syswatch-host/common/Churn.h"

#include <algorithm>
#include <cmath>

namespace swhost {

namespace {

// splitmix64: a fixed generator, so that a seed gives the same churn
// everywhere.
uint64_t NextRandom(uint64_t& nState) {
  uint64_t n = (nState += 0x9e3779b97f4a7c15ULL);
  n = (n ^ (n >> 30)) * 0xbf58476d1ce4e5b9ULL;
  n = (n ^ (n >> 27)) * 0x94d049bb133111ebULL;
  return n ^ (n >> 31);
}

uint64_t ToUs(double dSeconds) { return static_cast<uint64_t>(std::llround(dSeconds * 1e6)); }

}  // namespace

CChurnDraws::CChurnDraws(const ChurnShape& shape) : m_shape(shape), m_nRandom(shape.nSeed) {
  if (m_shape.dPerMinute > 0) m_nNextStartUs = GapUs();
}

double CChurnDraws::Uniform() {
  // The top 53 bits plus 1, over 2^53: never 0, whose logarithm GapUs could not use.
  return static_cast<double>((NextRandom(m_nRandom) >> 11) + 1) / 9007199254740992.0;
}

uint64_t CChurnDraws::GapUs() {
  return std::max<uint64_t>(ToUs(-std::log(Uniform()) * 60 / m_shape.dPerMinute), 1);
}

uint64_t CChurnDraws::TakeEndUs() {
  const uint64_t nEndUs =
      m_nNextStartUs + std::max<uint64_t>(ToUs(2 * m_shape.dLife * Uniform()), 1);
  // Only after nEndUs, which counts from the old start.
  m_nNextStartUs += GapUs();
  return nEndUs;
}

}  // namespace swhost
