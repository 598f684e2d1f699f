// The sleep-ratio regulator on passes of the real loop: from the throttled
// thread's load window and the state before the pass, the ratio and flag
// after it, what the host was told, and the notices logged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostsvc/Throttle.h"
#include "syswatch/Notices.h"
#include "tests/WatchLoop.h"
#include "tests/testhost/Capture.h"

namespace {

using Peer = SysWatchPrivPeer;

constexpr long kThrottled = 50;
const char* const kEnter = syswatch::NoticeText(syswatch::Notice::Enter);
const char* const kExitSlow = syswatch::NoticeText(syswatch::Notice::ExitSlow);
const char* const kExit = syswatch::NoticeText(syswatch::Notice::Exit);

class RegulatorTest : public ::testing::Test {
 protected:
  RegulatorTest() { hostsvc::SetThrottledThreadId(kThrottled); }
  ~RegulatorTest() override { hostsvc::SetThrottledThreadId(0); }

  void SetState(unsigned int nRatio, bool bAdjust) {
    Peer::SleepRatio(m_loop.Worker()) = nRatio;
    Peer::SleepAdjust(m_loop.Worker()) = bAdjust;
  }
  void ExpectState(unsigned int nRatio, bool bAdjust) {
    EXPECT_EQ(Peer::SleepRatio(m_loop.Worker()), nRatio);
    EXPECT_EQ(Peer::SleepAdjust(m_loop.Worker()), bAdjust);
  }
  // The texts logged so far; each went through log at level 4 with its
  // source location.
  std::vector<std::string> Notices() {
    std::vector<std::string> lTexts;
    for (const hostsvc::LogRecord& record : m_log.Records()) {
      EXPECT_EQ(record.eLevel, qel::QEL_LOG_INFO) << record.strText;
      EXPECT_TRUE(record.pszFile &&
                  std::string(record.pszFile).find("SysWatchPriv.cpp") != std::string::npos)
          << record.strText;
      EXPECT_GT(record.nLine, 0) << record.strText;
      lTexts.push_back(record.strText);
    }
    return lTexts;
  }

  simhost::SimHost m_host;  // calm: the table changes only as a test sets it
  testhost::LogCapture m_log;
  testhost::RatioCapture m_ratios;
  WatchLoop m_loop{m_host};
};

struct RatioCase {
  const char* pszName;
  unsigned int nWinCnt;  // of the throttled thread's entry; 0: it has none
  unsigned int nWinLoad;
  unsigned int nRatio;
  bool bAdjust;
  unsigned int nRatioAfter;
  bool bAdjustAfter;
  std::vector<unsigned int> lSetRatios;  // given to SetSleepRatio
  std::vector<std::string> lNotices;
};

void PrintTo(const RatioCase& c, std::ostream* os) { *os << c.pszName; }

const RatioCase kRatios[] = {
    {"Sum170AtRatio1Raises", 5, 170, 1, false, 5, true, {5}, {kEnter}},
    {"Sum169AtRatio1Lowers", 5, 169, 1, false, 1, false, {1}, {}},
    {"RaiseFrom2", 5, 100, 2, false, 5, true, {5}, {kEnter}},
    {"RaiseFrom4", 5, 50, 4, false, 8, true, {8}, {kEnter}},
    {"Sum40AtRatio5RaisesTo8", 5, 40, 5, true, 8, true, {8}, {}},
    {"Sum40AtRatio8Stays8", 5, 40, 8, true, 8, true, {8}, {}},
    // 24 / 5 = 4 before the product: 32, not 38.
    {"Average4AtRatio8Lowers", 5, 24, 8, true, 4, false, {4}, {kExitSlow}},
    {"Average4AtRatio4Lowers", 5, 24, 4, false, 2, false, {2}, {}},
    {"Average4AtRatio2Lowers", 5, 24, 2, false, 1, false, {1}, {}},
    {"Average4AtRatio1Stays1", 5, 24, 1, false, 1, false, {1}, {}},
    {"Average5AtRatio8Stays8", 5, 25, 8, true, 8, true, {8}, {}},
    {"Average5AtRatio5Lowers", 5, 25, 5, true, 2, false, {2}, {kExitSlow}},
    {"FourSamplesAreNotAWindow", 4, 170, 1, false, 1, false, {}, {}},
    {"FourSamplesWhileAdjusting", 4, 0, 8, true, 8, true, {}, {}},
    {"NoEntry", 0, 0, 5, true, 5, true, {}, {}},
};

class RatioTest : public RegulatorTest, public ::testing::WithParamInterface<RatioCase> {};

// Another thread's entry keeps the table from being empty.
TEST_P(RatioTest, OnePassRegulatesFromTheWindow) {
  const RatioCase& c = GetParam();
  m_loop.Table()[3] = testhost::Entry().Samples(1).Window(5, 9000);
  if (c.nWinCnt != 0)
    m_loop.Table()[kThrottled] = testhost::Entry().Samples(1).Window(c.nWinCnt, c.nWinLoad);
  SetState(c.nRatio, c.bAdjust);
  m_loop.RunPasses(1);
  ExpectState(c.nRatioAfter, c.bAdjustAfter);
  EXPECT_EQ(m_ratios.Ratios(), c.lSetRatios);
  EXPECT_EQ(Notices(), c.lNotices);
}

INSTANTIATE_TEST_SUITE_P(Regulator, RatioTest, ::testing::ValuesIn(kRatios),
                         [](const auto& info) { return info.param.pszName; });

// The kernel writes a thread's name as the thread set it: a throttled thread
// named with ')' is measured, so its window fills and the ratio goes up.
TEST_F(RegulatorTest, AThrottledThreadNamedWithParenthesesIsRegulated) {
  m_host.SetProcessLoad(10000);
  m_host.SetThread(kThrottled, 0, 0, "w (1)");
  m_host.SetThreadLoad(kThrottled, 9980);
  m_host.SetThread(3, 0, 0, "hash)A");
  m_loop.RunPasses(5);
  ASSERT_EQ(m_loop.Table().count(kThrottled), 1u);
  EXPECT_EQ(m_loop.Table()[kThrottled].m_nWinCnt, 5u);
  EXPECT_EQ(m_loop.Table().count(3), 1u);
  ExpectState(5, true);
  EXPECT_EQ(Notices(), std::vector<std::string>{kEnter});
}

// A hundred idle threads fill the table on the first busy pass; the
// throttled thread starts after them, busy. It takes an idle thread's place
// and its window fills over five passes: the ratio goes up, and the table
// never holds more than 100 entries.
TEST_F(RegulatorTest, AThrottledThreadThatArrivesAtAFullTableIsRegulated) {
  m_host.SetProcessLoad(10000);
  for (long nTid = 1000; nTid < 1100; ++nTid) m_host.SetThread(nTid, 0, 0, "Idle");
  m_loop.RunPasses(1);
  ASSERT_EQ(m_loop.Table().size(), 100u);
  m_host.SetThread(kThrottled, 0, 0, "Throttled");
  m_host.SetThreadLoad(kThrottled, 9980);
  for (unsigned long nPass = 1; nPass <= 5; ++nPass) {
    m_loop.RunPasses(1);
    EXPECT_EQ(m_loop.Table().size(), 100u) << "pass " << nPass;
  }
  ASSERT_EQ(m_loop.Table().count(kThrottled), 1u);
  EXPECT_EQ(m_loop.Table()[kThrottled].m_nWinCnt, 5u);
  ExpectState(5, true);
  EXPECT_EQ(m_ratios.Ratios(), std::vector<unsigned int>{5});
  EXPECT_EQ(Notices(), std::vector<std::string>{kEnter});
}

struct ResetCase {
  unsigned int nRatio;
  bool bAdjust;
  std::vector<std::string> lNotices;  // on the first pass, and none after
};

class ResetTest : public RegulatorTest, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(ResetTest, EveryPassWithAnEmptyTableResets) {
  SetState(GetParam().nRatio, GetParam().bAdjust);
  for (unsigned long nPass = 1; nPass <= 3; ++nPass) {
    SCOPED_TRACE("pass " + std::to_string(nPass));
    m_loop.RunPasses(1);
    ExpectState(1, false);
    EXPECT_EQ(m_ratios.Ratios(), std::vector<unsigned int>(nPass, 1));
    EXPECT_EQ(Notices(), GetParam().lNotices);
  }
}

INSTANTIATE_TEST_SUITE_P(Regulator, ResetTest,
                         ::testing::Values(ResetCase{8, true, {kExit}}, ResetCase{5, true, {kExit}},
                                           ResetCase{4, false, {}}, ResetCase{1, false, {}}),
                         [](const auto& info) {
                           return "Ratio" + std::to_string(info.param.nRatio);
                         });

}  // namespace
