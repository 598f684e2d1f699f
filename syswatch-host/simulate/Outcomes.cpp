/*
 * Compares runs by their changes of the sleep ratio and puts the result into text or plot points.
 * DescribeOutcomes builds on GroupOutcomes, which builds on SameOutcome, and the wording relies on
 * what they ensure: runs of one group have the same steps, differing only in time. RatioSpread
 * ignores groups and walks all runs together through time. EncodeSteps and DecodeSteps carry one
 * run's steps as text. A run is taken to start at ratio 1 throughout.
 */
#include "syswatch-host/simulate/Outcomes.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <sstream>

#include "syswatch-host/common/Numbers.h"

namespace swhost {

namespace {

// "24.0": seconds, one decimal.
std::string Seconds(uint64_t nUs) {
  char szBuf[32];
  snprintf(szBuf, sizeof(szBuf), "%.1f", static_cast<double>(nUs) / 1e6);
  return szBuf;
}

std::string Step(unsigned int nFrom, unsigned int nTo) {
  return std::to_string(nFrom) + ">" + std::to_string(nTo);
}

// Step j of the group's runs: "8>1 at 146.0 s (145.0 to 148.0)".
std::string DescribeStep(const std::vector<RunOutcome>& vecOutcomes,
                         const std::vector<size_t>& vecGroup, size_t j) {
  // Every run of the group must have a step j, which holds because SameOutcome demands equal
  // counts.
  std::vector<uint64_t> vecAt;
  vecAt.reserve(vecGroup.size());
  for (size_t i : vecGroup) vecAt.push_back(vecOutcomes[i].vecSteps[j].nAtUs);
  std::sort(vecAt.begin(), vecAt.end());
  const size_t n = vecAt.size();
  // With an even count the median is the mean of the middle two: 145, 146, 147 and 148 s give
  // 146.5 s.
  const uint64_t nMedianUs = n % 2 ? vecAt[n / 2] : (vecAt[n / 2 - 1] + vecAt[n / 2]) / 2;
  // Any run of the group would do here, as their ratios agree at each step.
  const RatioStep& step = vecOutcomes[vecGroup.front()].vecSteps[j];
  std::string str = Step(step.nFrom, step.nTo) + " at " + Seconds(nMedianUs) + " s";
  // Compared as printed, so times of 145.01 and 145.04 s, both "145.0", show no range.
  if (Seconds(vecAt.front()) != Seconds(vecAt.back()))
    str += " (" + Seconds(vecAt.front()) + " to " + Seconds(vecAt.back()) + ")";
  return str;
}

std::string Plural(size_t n, const char* pszOne, const char* pszMany) {
  return std::to_string(n) + " " + (n == 1 ? pszOne : pszMany);
}

}  // namespace

// Exactly kSameWithinUs apart still counts as the same. The relation does not chain: changes at 10
// and 14 s match, as do 14 and 18 s, but 10 and 18 s do not.
bool SameOutcome(const std::vector<RatioStep>& a, const std::vector<RatioStep>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const uint64_t nApartUs =
        a[i].nAtUs > b[i].nAtUs ? a[i].nAtUs - b[i].nAtUs : b[i].nAtUs - a[i].nAtUs;
    if (a[i].nFrom != b[i].nFrom || a[i].nTo != b[i].nTo || nApartUs > kSameWithinUs) return false;
  }
  return true;
}

std::vector<std::vector<size_t>> GroupOutcomes(const std::vector<RunOutcome>& vecOutcomes) {
  std::vector<std::vector<size_t>> vecGroups;
  for (size_t i = 0; i < vecOutcomes.size(); ++i) {
    // Only a group's first run is compared, so members may lie up to twice kSameWithinUs from each
    // other, and run order decides the groups: 10, 14, 18 s make two groups, while 14, 10, 18 s
    // make one.
    auto it = std::find_if(vecGroups.begin(), vecGroups.end(), [&](const std::vector<size_t>& g) {
      return SameOutcome(vecOutcomes[g.front()].vecSteps, vecOutcomes[i].vecSteps);
    });
    if (it == vecGroups.end())
      vecGroups.push_back({i});
    else
      it->push_back(i);
  }
  return vecGroups;
}

std::vector<std::string> DescribeOutcomes(const std::vector<RunOutcome>& vecOutcomes) {
  std::vector<std::vector<size_t>> vecGroups = GroupOutcomes(vecOutcomes);
  // Stable, so groups of equal size stay in the order they started.
  std::stable_sort(vecGroups.begin(), vecGroups.end(),
                   [](const std::vector<size_t>& a, const std::vector<size_t>& b) {
                     return a.size() > b.size();
                   });
  std::vector<std::string> vecLines;
  vecLines.push_back(Plural(vecOutcomes.size(), "run", "runs") + ", " +
                     Plural(vecGroups.size(), "outcome", "outcomes") + ":");
  for (const std::vector<size_t>& vecGroup : vecGroups) {
    const RunOutcome& first = vecOutcomes[vecGroup.front()];
    std::string strLine = Plural(vecGroup.size(), "run", "runs") + " (the first run " +
                          std::to_string(first.nRun) + "): ";
    const size_t nSteps = first.vecSteps.size();
    if (nSteps == 0) strLine += "the sleep ratio stayed 1";
    for (size_t j = 0; j < std::min(nSteps, kStepsTold); ++j)
      strLine += (j ? ", " : "") + DescribeStep(vecOutcomes, vecGroup, j);
    if (nSteps > kStepsTold)
      strLine += ", and " + Plural(nSteps - kStepsTold, "change", "changes") + " more";
    vecLines.push_back("  " + strLine);
  }
  return vecLines;
}

std::string OutcomeRow(const RunOutcome& outcome) {
  std::string str = std::to_string(outcome.nRun) + ",";
  if (outcome.nRun != 1) str += std::to_string(outcome.nSeed);
  str += ",";
  for (size_t i = 0; i < outcome.vecSteps.size(); ++i) {
    const RatioStep& step = outcome.vecSteps[i];
    str += (i ? " " : "") + Seconds(step.nAtUs) + ":" + Step(step.nFrom, step.nTo);
  }
  return str;
}

Spread RatioSpread(const std::vector<RunOutcome>& vecOutcomes, uint64_t nEndUs) {
  Spread spread;
  spread.nRuns = vecOutcomes.size();
  if (vecOutcomes.empty()) return spread;
  constexpr uint64_t kUsPerSecond = 1000000;
  const uint64_t nSeconds = nEndUs / kUsPerSecond;
  // Rounded up to whole seconds to keep within kSpreadPoints: 2000 s gives a step of 1 s, 2001 s a
  // step of 2 s and 1000 points. The minimum of 1 matters for a run under a second, where a step
  // of 0 would never end the loop below.
  const uint64_t nStepUs =
      kUsPerSecond * std::max<uint64_t>(1, (nSeconds + kSpreadPoints - 1) / kSpreadPoints);
  // Each run's next change not yet passed, and its ratio before it.
  std::vector<size_t> vecNext(vecOutcomes.size(), 0);
  std::vector<unsigned int> vecRatio(vecOutcomes.size(), 1);
  for (uint64_t nAtUs = nStepUs; nAtUs <= nEndUs; nAtUs += nStepUs) {
    SpreadPoint point{static_cast<double>(nAtUs) / kUsPerSecond, UINT_MAX, 0, 0};
    for (size_t i = 0; i < vecOutcomes.size(); ++i) {
      const std::vector<RatioStep>& vecSteps = vecOutcomes[i].vecSteps;
      // Each run's position carries over from point to point, so its steps must be in time order.
      // The comparison is strict: a change at exactly 49 s shows from the next point on.
      for (; vecNext[i] < vecSteps.size() && vecSteps[vecNext[i]].nAtUs < nAtUs; ++vecNext[i])
        vecRatio[i] = vecSteps[vecNext[i]].nTo;
      point.nLow = std::min(point.nLow, vecRatio[i]);
      point.nHigh = std::max(point.nHigh, vecRatio[i]);
      point.dMean += vecRatio[i];
    }
    point.dMean /= static_cast<double>(vecOutcomes.size());
    spread.vecPoints.push_back(point);
  }
  return spread;
}

std::string EncodeSteps(const std::vector<RatioStep>& vecSteps) {
  std::string str;
  for (const RatioStep& step : vecSteps)
    str += std::to_string(step.nAtUs) + " " + std::to_string(step.nFrom) + " " +
           std::to_string(step.nTo) + "\n";
  return str;
}

// Empty text is a run without changes and succeeds. On false, vecSteps may hold the lines read
// before the bad one.
bool DecodeSteps(const std::string& strText, std::vector<RatioStep>& vecSteps) {
  vecSteps.clear();
  std::istringstream in(strText);
  std::string strLine;
  while (std::getline(in, strLine)) {
    // Three numbers, one space apart.
    unsigned long aFields[3];
    size_t nFrom = 0;
    for (unsigned long& nField : aFields) {
      if (nFrom > strLine.size()) return false;
      // The last field has no space after it, so its end is the line's size and nFrom becomes size
      // + 1. That is how a short line is caught above ("5 1" runs out before its third field) and
      // a fourth field below ("5 1 2 3" leaves nFrom at 6, not 8).
      const size_t nEnd = std::min(strLine.find(' ', nFrom), strLine.size());
      if (!ParseCount(strLine.substr(nFrom, nEnd - nFrom), 0, ULONG_MAX, nField)) return false;
      nFrom = nEnd + 1;
    }
    if (nFrom != strLine.size() + 1 || aFields[1] > UINT_MAX || aFields[2] > UINT_MAX) return false;
    vecSteps.push_back(
        {aFields[0], static_cast<unsigned int>(aFields[1]), static_cast<unsigned int>(aFields[2])});
  }
  return true;
}

}  // namespace swhost
