// The table poller against a scripted face of the module, feeding an
// exporter state as a host that links the exporter does.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "exporter/State.h"
#include "reading/Poller.h"

namespace swexport {
namespace {

using swread::CTablePoller;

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
  CExporterState state(1);
  CTablePoller poller(
      [&](TableAnswer& answer) {
        if (!bFace) return false;
        swread::ReadTable(face, answer);
        return true;
      },
      [](long nTid) { return "T" + std::to_string(nTid); }, std::chrono::milliseconds(5),
      [&state](const TableAnswer& answer) { state.OnTable(answer, answer.at); });
  poller.Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(state.Take().table);  // no face, no answer

  bFace = true;
  ASSERT_TRUE(WaitFor(state, [](const TableAnswer& table) { return table.vecRows.empty(); }));
  EXPECT_EQ(state.Take().table->nBusiestTid, 0);
  EXPECT_EQ(face.m_nTableQuestions.load(), 0);

  face.m_nBusiest = 9;
  ASSERT_TRUE(WaitFor(state, [](const TableAnswer& table) { return !table.vecRows.empty(); }));
  const TableAnswer table = *state.Take().table;
  poller.Stop();
  EXPECT_EQ(table.nBusiestTid, 9);
  EXPECT_EQ(table.nBusiestAvg, 5000u);
  ASSERT_EQ(table.vecRows.size(), 2u);
  EXPECT_EQ(table.vecRows[0].nTid, 3);
  EXPECT_EQ(table.vecRows[0].strName, "T3");
  EXPECT_EQ(table.vecRows[1].strName, "T9");
  EXPECT_EQ(table.vecRows[1].nHitCnt, 4u);
  EXPECT_EQ(table.vecRows[1].nAvgLoad, 5000u);
  EXPECT_GT(face.m_nTableQuestions.load(), 0);
}

// How many threads of this process go by strName.
int ThreadsNamed(const std::string& strName) {
  int nNamed = 0;
  DIR* pDir = opendir("/proc/self/task");
  while (dirent* pEntry = pDir ? readdir(pDir) : nullptr)
    if (pEntry->d_name[0] != '.' && swread::ThreadName(std::atol(pEntry->d_name)) == strName)
      ++nNamed;
  if (pDir) closedir(pDir);
  return nNamed;
}

TEST(TablePollerTest, StopsAtOnceAndReadsThisProcesssNames) {
  // Asked once an hour: Stop ends the wait, or the test would not end.
  CTablePoller poller([](TableAnswer&) { return false; }, swread::ThreadName,
                      std::chrono::hours(1));
  const int nBefore = ThreadsNamed("Poller");
  poller.Start();
  EXPECT_EQ(ThreadsNamed("Poller"), nBefore + 1);  // named once Start returns
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  poller.Stop();
  pthread_setname_np(pthread_self(), "poller-test");
  EXPECT_EQ(swread::ThreadName(gettid()), "poller-test");
  EXPECT_EQ(swread::ThreadName(-1), "");
}

}  // namespace
}  // namespace swexport
