// The runs of `simulate --runs`: their outcomes told apart and written, and
// the runs each in a process of its own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "syswatch-host/simulate/Outcomes.h"
#include "syswatch-host/simulate/RunProcesses.h"

namespace {

using swhost::RatioStep;
using swhost::RunOutcome;

// Hand-made step lists with known times go through comparing, grouping, describing, spreading and
// encoding, and the results are checked against exact text and numbers. Small shell scripts then
// stand in for the runs, so that process handling is tested without simulating anything. The step
// lists mostly come from one helper, whose first two changes are fixed, so the time of the third
// decides which runs belong together. No state is shared between the tests.
constexpr uint64_t kSecond = 1000000;

// The knife edge's usual steps, the reset at nResetUs (0: none).
std::vector<RatioStep> Steps(uint64_t nResetUs) {
  // The odd 1000 and 3000 us are lost where times are written to a tenth of a second (24.001 s
  // reads 24.0), but must survive encoding.
  std::vector<RatioStep> vecSteps{{24 * kSecond + 1000, 1, 5}, {49 * kSecond + 3000, 5, 8}};
  if (nResetUs) vecSteps.push_back({nResetUs, 8, 1});
  return vecSteps;
}

TEST(Outcomes, SameStepsInOrderEachWithinFiveSeconds) {
  struct Case {
    const char* pszWhat;
    std::vector<RatioStep> other;
    bool bSame;
  };
  const std::vector<RatioStep> one = Steps(73 * kSecond);
  // The limit is inclusive: resets at 73 s and 78 s differ by exactly 5 s and match, while one
  // microsecond more does not.
  const Case kCases[] = {
      {"itself", one, true},
      {"5 s later", Steps(78 * kSecond), true},
      {"5 s earlier", Steps(68 * kSecond), true},
      {"just over 5 s later", Steps(78 * kSecond + 1), false},
      {"a step fewer", Steps(0), false},
      {"a step more",
       [&] {
         auto v = one;
         v.push_back({98 * kSecond, 1, 5});
         return v;
       }(),
       false},
      {"another step",
       [&] {
         auto v = one;
         // Index 2 is the reset, present because `one` was built with a nonzero time. Its time
         // stays the same here, so only the ratio can tell the two lists apart.
         v[2].nTo = 4;
         return v;
       }(),
       false},
      {"the same step from another ratio",
       [&] {
         auto v = one;
         v[2].nFrom = 5;
         return v;
       }(),
       false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(swhost::SameOutcome(one, c.other), c.bSame) << c.pszWhat;
    // Swapping the arguments must not change the answer, in particular when one list is longer
    // than the other.
    EXPECT_EQ(swhost::SameOutcome(c.other, one), c.bSame) << c.pszWhat;
  }
  EXPECT_TRUE(swhost::SameOutcome({}, {}));
}

TEST(Outcomes, EachRunJoinsTheFirstGroupWhoseFirstRunItMatches) {
  // Run 2 is within 5 s of run 1, run 3 of run 2 but not of run 1: it
  // starts a group of its own, which run 5 joins; run 4 joins the first.
  const std::vector<RunOutcome> vecRuns{{1, 0, Steps(70 * kSecond)},  {2, 11, Steps(74 * kSecond)},
                                        {3, 12, Steps(76 * kSecond)}, {4, 13, Steps(70 * kSecond)},
                                        {5, 14, Steps(77 * kSecond)}, {6, 15, Steps(0)}};
  // The groups hold indices into vecRuns, not run numbers: {0, 1, 3} are runs 1, 2 and 4.
  EXPECT_EQ(swhost::GroupOutcomes(vecRuns),
            (std::vector<std::vector<size_t>>{{0, 1, 3}, {2, 4}, {5}}));
  // A step's time is the group's median, with the range added where the times differ: 70, 74 and
  // 70 give 70.0 (their mean would be 71.3), and 76 and 77 give 76.5.
  EXPECT_EQ(swhost::DescribeOutcomes(vecRuns),
            (std::vector<std::string>{"6 runs, 3 outcomes:",
                                      "  3 runs (the first run 1): 1>5 at 24.0 s, 5>8 at 49.0 s, "
                                      "8>1 at 70.0 s (70.0 to 74.0)",
                                      "  2 runs (the first run 3): 1>5 at 24.0 s, 5>8 at 49.0 s, "
                                      "8>1 at 76.5 s (76.0 to 77.0)",
                                      "  1 run (the first run 6): 1>5 at 24.0 s, 5>8 at 49.0 s"}));
  EXPECT_EQ(swhost::DescribeOutcomes({{1, 0, {}}}),
            (std::vector<std::string>{"1 run, 1 outcome:",
                                      "  1 run (the first run 1): the sleep ratio stayed 1"}));
}

TEST(Outcomes, ALongOutcomeIsToldInPart) {
  std::vector<RatioStep> vecSteps;
  // The steps alternate 1>2 and 2>1, one a minute from 0 s.
  for (unsigned int i = 0; i < 40; ++i)
    vecSteps.push_back({i * 60 * kSecond, 1 + i % 2, 2 - i % 2});
  const std::vector<std::string> vecLines = swhost::DescribeOutcomes({{1, 0, vecSteps}});
  ASSERT_EQ(vecLines.size(), 2u);
  // Twelve steps are told, i = 0 to 11, so the last is at 11 * 60 = 660 s and 40 - 12 = 28 remain.
  const std::string strEnd = ", 2>1 at 660.0 s, and 28 changes more";
  EXPECT_EQ(vecLines[1].substr(vecLines[1].size() - strEnd.size()), strEnd);
}

TEST(Outcomes, TheSpreadOfTheRatioOverTheRuns) {
  // A run's ratio at a moment is the one it set before it.
  const std::vector<RunOutcome> vecRuns{
      {1, 0, {{1500000, 1, 5}, {3000000, 5, 8}}}, {2, 0, {{2000000, 1, 5}}}, {3, 0, {}}};
  const swhost::Spread spread = swhost::RatioSpread(vecRuns, 4 * kSecond);
  EXPECT_EQ(spread.nRuns, 3u);
  struct Expected {
    double dSeconds;
    unsigned int nLow, nHigh;
    double dMean;
  };
  // A change at exactly the sampled moment does not count yet: at 2 s the ratios are 5, 1 and 1,
  // mean 7/3, although run 2 changes at 2 s. At 4 s they are 8, 5 and 1, mean 14/3.
  const Expected kPoints[] = {
      {1, 1, 1, 1}, {2, 1, 5, 7.0 / 3}, {3, 1, 5, 11.0 / 3}, {4, 1, 8, 14.0 / 3}};
  ASSERT_EQ(spread.vecPoints.size(), std::size(kPoints));
  for (size_t i = 0; i < std::size(kPoints); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(spread.vecPoints[i].dSeconds, kPoints[i].dSeconds);
    EXPECT_EQ(spread.vecPoints[i].nLow, kPoints[i].nLow);
    EXPECT_EQ(spread.vecPoints[i].nHigh, kPoints[i].nHigh);
    EXPECT_DOUBLE_EQ(spread.vecPoints[i].dMean, kPoints[i].dMean);
  }
  // A week is drawn at most kSpreadPoints moments apart.
  const swhost::Spread week = swhost::RatioSpread(vecRuns, 604800 * kSecond);
  EXPECT_LE(week.vecPoints.size(), swhost::kSpreadPoints);
  // The lower bound keeps the thinning from being coarser than needed.
  EXPECT_GT(week.vecPoints.size(), swhost::kSpreadPoints / 2);
  EXPECT_EQ(week.vecPoints.back().nHigh, 8u);
}

TEST(Outcomes, RowsAndTheirHandingBack) {
  // The second value, 99, is left out for run 1 and its field stays empty; run 2 below has it
  // written.
  EXPECT_EQ(swhost::OutcomeRow({1, 99, Steps(145 * kSecond + 7000)}),
            "1,,24.0:1>5 49.0:5>8 145.0:8>1");
  // This number is above 2^53 and odd, so a detour through a double would change its digits.
  EXPECT_EQ(swhost::OutcomeRow({2, 694183512642609129, {}}), "2,694183512642609129,");
  std::vector<RatioStep> vecBack;
  ASSERT_TRUE(swhost::DecodeSteps(swhost::EncodeSteps(Steps(73 * kSecond)), vecBack));
  EXPECT_TRUE(swhost::SameOutcome(vecBack, Steps(73 * kSecond)));
  // SameOutcome forgives 5 s, so only this line shows that the microseconds come back exactly.
  EXPECT_EQ(vecBack[0].nAtUs, 24 * kSecond + 1000);
  // Empty text is a valid run without changes, and decoding it must clear the three steps left in
  // vecBack.
  ASSERT_TRUE(swhost::DecodeSteps("", vecBack));
  EXPECT_TRUE(vecBack.empty());
  // A field too few, one too many, a non-number, a trailing space and a minus sign, which strtoull
  // would accept and wrap.
  for (const char* pszBad : {"1 2\n", "1 2 3 4\n", "x 1 5\n", "1 2 3 \n", "-1 1 5\n"})
    EXPECT_FALSE(swhost::DecodeSteps(pszBad, vecBack)) << pszBad;
}

// A run as a shell's script: argv of sh -c SCRIPT, with the run's number as $1.
std::vector<std::string> Shell(const std::string& strScript, unsigned long nRun) {
  // After the script, sh takes the next argument as $0, so the extra "sh" is what moves the number
  // to $1.
  return {"/bin/sh", "-c", strScript, "sh", std::to_string(nRun)};
}

TEST(RunProcesses, EachRunInAProcessOfItsOwnTheTextsInOrder) {
  // Each writes its number and its pid, a long text on standard output and
  // a line on standard error; each pid is another's, none the caller's.
  auto command = [](unsigned long nRun) {
    // From run 3 on, the 90000 bytes or more exceed Linux's default pipe buffer of 64 KiB, so a
    // child finishes only if its output is read while it runs.
    return Shell("echo $1 $$; head -c $(($1 * 30000)) /dev/zero | tr '\\0' x; echo; echo err >&2",
                 nRun);
  };
  // Out of numerical order, so that results sorted by run number or by time of finishing would
  // show.
  const std::vector<unsigned long> vecRuns{2, 3, 5, 1, 4};
  for (unsigned long nJobs : {1ul, 2ul, 8ul}) {
    std::vector<std::string> vecResults;
    std::string strReason;
    ASSERT_TRUE(swhost::RunInProcesses(vecRuns, nJobs, command, vecResults, strReason))
        << strReason;
    ASSERT_EQ(vecResults.size(), vecRuns.size());
    // Starting with the caller's pid makes the insert below fail for a run in this process as well
    // as for a repeated pid.
    std::set<std::string> setPids{std::to_string(getpid())};
    for (size_t i = 0; i < vecRuns.size(); ++i) {
      const std::string& strText = vecResults[i];
      const std::string strRun = std::to_string(vecRuns[i]) + " ";
      ASSERT_EQ(strText.compare(0, strRun.size(), strRun), 0) << strText.substr(0, 40);
      const size_t nEol = strText.find('\n');
      EXPECT_TRUE(setPids.insert(strText.substr(strRun.size(), nEol - strRun.size())).second);
      EXPECT_EQ(strText.substr(nEol + 1), std::string(vecRuns[i] * 30000, 'x') + "\nerr\n")
          << "jobs " << nJobs << ", run " << vecRuns[i];
    }
  }
}

TEST(RunProcesses, AFailedRunIsNamed) {
  struct Case {
    const char* pszScript;
    const char* pszReason;
  };
  // In each script only one run fails, so the reason is the same however many run at once. The
  // last line on standard error is preferred, without its program prefix; a silent failure is
  // named by its signal or exit status.
  const Case kCases[] = {
      {"echo fine; [ $1 != 3 ] || { echo 'syswatch-host: the module did not start' >&2; exit 1; }",
       "run 3: the module did not start"},
      {"[ $1 != 2 ] || kill -9 $$", "run 2: ended by signal 9"},
      {"[ $1 != 4 ] || exit 3", "run 4: exit status 3"},
  };
  for (const Case& c : kCases) {
    for (unsigned long nJobs : {1ul, 4ul}) {
      std::vector<std::string> vecResults;
      std::string strReason;
      auto command = [&c](unsigned long nRun) { return Shell(c.pszScript, nRun); };
      EXPECT_FALSE(swhost::RunInProcesses({1, 2, 3, 4, 5}, nJobs, command, vecResults, strReason))
          << c.pszScript;
      EXPECT_EQ(strReason, c.pszReason) << c.pszScript << ", jobs " << nJobs;
    }
  }
  std::vector<std::string> vecResults;
  std::string strReason;
  // A program that cannot be started is reported with the system's error text, not as an exit
  // status.
  EXPECT_FALSE(swhost::RunInProcesses(
      {1}, 1, [](unsigned long) { return std::vector<std::string>{"/nonexistent/program"}; },
      vecResults, strReason));
  EXPECT_EQ(strReason, "run 1: cannot start /nonexistent/program: No such file or directory");
  EXPECT_GE(swhost::UsableCores(), 1u);
}

}  // namespace
