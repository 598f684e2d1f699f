// The one generator that the churn and the simulated machine's chances draw
// from: splitmix64, fixed, so that a seed gives the same draws everywhere.
#pragma once

#include <cstdint>

namespace swhost {

// The next number of the sequence that nState is at.
inline uint64_t NextRandom(uint64_t& nState) {
  uint64_t n = (nState += 0x9e3779b97f4a7c15ULL);
  n = (n ^ (n >> 30)) * 0xbf58476d1ce4e5b9ULL;
  n = (n ^ (n >> 27)) * 0x94d049bb133111ebULL;
  return n ^ (n >> 31);
}

// A draw spread evenly in (0, 1].
inline double NextUniform(uint64_t& nState) {
  return static_cast<double>((NextRandom(nState) >> 11) + 1) / 9007199254740992.0;
}

}  // namespace swhost
