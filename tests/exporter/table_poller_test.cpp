// The exporter's table poller against a scripted face of the module.
#include <gtest/gtest.h>

#include <atomic>

#include "exporter/TablePoller.h"

namespace swexport {
namespace {

// A face whose answers the test sets; counts the table questions.
class CScriptedFace : public CSysIntf {
 public:
  // Thread id 0 is the answer "none is busy" and comes with usage 0. Another id comes with 5000,
  // so m_nBusiest = 9 gives 9 and 5000, the average that thread 9 has in the table.
  void GetHighCpuUsageThread(long& nTid, unsigned int& nUsage) override {
    nTid = m_nBusiest.load();
    nUsage = nTid ? 5000 : 0;
  }
  void GetThreadsCpuUsage(std::list<CSysThreadsCpuUsage>& lUsage) override {
    ++m_nTableQuestions;
    for (long nTid : {3L, 9L}) {
      CSysThreadsCpuUsage record;
      record.m_nTid = nTid;
      record.m_nStatCnt = 4;
      record.m_nHitCnt = nTid == 9 ? 4 : 0;
      record.m_nAvgLoad = nTid == 9 ? 5000 : 10;
      lUsage.push_back(record);
    }
  }
  bool IsThreadCpuOverLoad(long, unsigned int&) override { return false; }
  long GetCurrThreadId() override { return 0; }

  // Atomic because the test sets it while the started poller goes on asking.
  std::atomic<long> m_nBusiest{0};
  std::atomic<int> m_nTableQuestions{0};
};

// Waits (at most 20 s) until the state's table satisfies fnReady.
template <typename Fn>
bool WaitFor(CExporterState& state, Fn fnReady) {
  for (int i = 0; i < 2000; ++i) {
    Snapshot snapshot = state.Take();
    if (snapshot.table && fnReady(*snapshot.table)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(TablePollerTest, AsksForTheTableOnlyWhenABusiestThreadIsNamed) {
  CScriptedFace face;
  std::atomic<bool> bFace{false};
  CExporterState state;
  CTablePoller poller(
      state,
      [&](const std::function<void(CSysIntf&)>& fn) {
        // With bFace false, fn is not called and the result is false: the poller gets no face to
        // ask.
        if (bFace) fn(face);
        return bFace.load();
      },
      [](long nTid) { return "T" + std::to_string(nTid); }, std::chrono::milliseconds(5));
  poller.Start();
  // With 5 ms between questions, 50 ms leave room for about ten attempts.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(state.Take().table);  // no face, no answer

  bFace = true;
  // An empty table is an answer too: the state now holds a table, where before it held none.
  ASSERT_TRUE(WaitFor(state, [](const TableReading& table) { return table.lEntries.empty(); }));
  EXPECT_EQ(state.Take().table->nBusiestTid, 0);
  EXPECT_EQ(face.m_nTableQuestions.load(), 0);

  face.m_nBusiest = 9;
  ASSERT_TRUE(WaitFor(state, [](const TableReading& table) { return !table.lEntries.empty(); }));
  // Copied once, so that the checks below look at a single reading, whatever the poller stores
  // until Stop.
  const TableReading table = *state.Take().table;
  poller.Stop();
  EXPECT_EQ(table.nBusiestTid, 9);
  EXPECT_EQ(table.nBusiestAvg, 5000u);
  ASSERT_EQ(table.lEntries.size(), 2u);
  EXPECT_EQ(table.lEntries[0].nTid, 3);
  EXPECT_EQ(table.lEntries[0].strName, "T3");
  EXPECT_EQ(table.lEntries[1].strName, "T9");
  EXPECT_EQ(table.lEntries[1].nHitCnt, 4u);
  EXPECT_EQ(table.lEntries[1].nAvgLoad, 5000u);
  // How often it asked before Stop depends on timing, so there is no exact count to expect.
  EXPECT_GT(face.m_nTableQuestions.load(), 0);
}

TEST(TablePollerTest, StopsAtOnceAndReadsThisProcesssNames) {
  CExporterState state;
  // Asked once an hour: Stop ends the wait, or the test would not end.
  CTablePoller poller(
      state, [](const std::function<void(CSysIntf&)>&) { return false; }, CTablePoller::ThreadName,
      std::chrono::hours(1));
  poller.Start();
  // Gives the poller time to reach its wait before Stop is called.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  poller.Stop();
  // A Linux thread name holds at most 15 characters; this one has 11 and can be read back whole.
  pthread_setname_np(pthread_self(), "poller-test");
  EXPECT_EQ(CTablePoller::ThreadName(gettid()), "poller-test");
  EXPECT_EQ(CTablePoller::ThreadName(-1), "");
}

}  // namespace
}  // namespace swexport
