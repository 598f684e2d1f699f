// What the runs of `simulate --runs` came to: each run's changes of the
// sleep ratio, the runs told apart by them, counted, and written.
//
// Two runs have the same outcome when their ratio changes go through the
// same steps in the same order, each within kSameWithinUs of the other's.
// Runs are grouped in run order, each joining the first group whose first
// run it matches (or starting a group of its own).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "syswatch-host/common/Output.h"
#include "syswatch-host/common/Plot.h"

namespace swhost {

constexpr uint64_t kSameWithinUs = 5000000;

// A change of the sleep ratio, at microseconds of virtual time.
struct RatioStep {
  uint64_t nAtUs;
  unsigned int nFrom, nTo;
};

struct RunOutcome {
  unsigned long nRun;  // from 1
  uint64_t nSeed;      // of its chances; none for run 1, which draws none
  std::vector<RatioStep> vecSteps;
};

bool SameOutcome(const std::vector<RatioStep>& a, const std::vector<RatioStep>& b);

// The groups of the outcomes (in run order), each a list of indexes into
// vecOutcomes, its first run first; the groups in the order they started.
std::vector<std::vector<size_t>> GroupOutcomes(const std::vector<RunOutcome>& vecOutcomes);

// The lines that tell the outcomes: the count of runs and outcomes, then
// each outcome, the most frequent first (of as many, the one that started
// first): how many runs gave it, its first run, and each change with the
// median of its times and, where they differ, their range. An outcome of
// more than kStepsTold changes tells that many and counts the rest.
constexpr size_t kStepsTold = 12;
std::vector<std::string> DescribeOutcomes(const std::vector<RunOutcome>& vecOutcomes);

// The outcome's row of an outcomes file (after the header "run,seed,changes"):
// its changes a space-separated list of SECONDS:FROM>TO, e.g.
// "2,1234,24.0:1>5 49.0:5>8"; run 1's seed is empty.
std::string OutcomeRow(const RunOutcome& outcome);

// The sleep ratio of the runs from the start to nEndUs, at most
// kSpreadPoints moments evenly apart (every second, or more seconds apart
// for a longer run): at each, the lowest, the highest and the mean of the
// ratio that each run had set before it.
constexpr size_t kSpreadPoints = 2000;
Spread RatioSpread(const std::vector<RunOutcome>& vecOutcomes, uint64_t nEndUs);

// The steps as lines of "MICROSECONDS FROM TO", for a run in a process of
// its own to hand back; and read back, false when the text is not such.
std::string EncodeSteps(const std::vector<RatioStep>& vecSteps);
bool DecodeSteps(const std::string& strText, std::vector<RatioStep>& vecSteps);

// The ratio changes of a run, as they come.
class CRatioSteps : public IRunOutput {
 public:
  void RatioChange(uint64_t nAtUs, unsigned int nFrom, unsigned int nTo) override {
    m_vecSteps.push_back({nAtUs, nFrom, nTo});
  }
  const std::vector<RatioStep>& Steps() const { return m_vecSteps; }

 private:
  std::vector<RatioStep> m_vecSteps;
};

}  // namespace swhost
