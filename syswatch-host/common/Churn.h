// Churning threads: idle threads that start and end at random times drawn
// from a seed, the same for `run` and `simulate`. Starts come at
// exponentially spread gaps (a rate a minute); each lives a time spread
// evenly up to twice the mean life.
//
// Not thread-safe: one owner draws.
#pragma once

#include <cstdint>

namespace swhost {

struct ChurnShape {
  double dPerMinute;  // starts a minute, on average; 0: no churn
  double dLife;       // seconds each lives, on average
  uint64_t nSeed;
};

class CChurnDraws {
 public:
  // The most churning threads alive at once: a start beyond it fails.
  static constexpr uint64_t kMaxAlive = 2000;
  static constexpr uint64_t kNoStart = UINT64_MAX;

  explicit CChurnDraws(const ChurnShape& shape);

  // When the next thread starts, microseconds from the start (kNoStart: none).
  uint64_t NextStartUs() const { return m_nNextStartUs; }
  // Draws that thread's end and the start after it.
  uint64_t TakeEndUs();

 private:
  double Uniform();  // in (0, 1]
  uint64_t GapUs();  // from one start to the next

  const ChurnShape m_shape;
  uint64_t m_nRandom;
  uint64_t m_nNextStartUs = kNoStart;
};

}  // namespace swhost
