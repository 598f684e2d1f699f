// The monitor's questions, answered from the thread table: overload, the
// busiest thread, and the records of all threads (sampling first when the
// table is empty).
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "simhost/SimHost.h"
#include "syswatch/SysWatchPriv.h"
#include "tests/testhost/Peer.h"

namespace {

using Peer = SysWatchPrivPeer;

// A worker that is not started: the test alone touches its table.
class QueriesTest : public ::testing::Test {
 protected:
  Peer::Table& Table() { return Peer::TableOf(m_worker); }
  // An entry with this sum and count, all else 0.
  void AddEntry(long nTid, unsigned int nTotLoad, unsigned int nStatCnt) {
    Table()[nTid] = {0, nTotLoad, 0, nStatCnt, 0, 1, 0};
  }

  // Members are built in the order written and destroyed in reverse, so the worker lives entirely
  // within the lifetime of the simulated host.
  simhost::SimHost m_host;
  CModuleSysWatchPriv m_worker;
};

// --- IsThreadCpuOverLoad --------------------------------------------------

struct OverloadCase {
  const char* pszName;
  std::vector<unsigned int> lSamples;  // of thread 5
  bool bZeroCount;                     // m_nStatCnt then set to 0, as if wrapped
  long nAsked;
  bool bOverloaded;
  unsigned int nUsage;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in a failure, not
// the raw bytes of the struct.
void PrintTo(const OverloadCase& c, std::ostream* os) { *os << c.pszName; }

// A sample of 100 is a hit. SamplesOf50And61 has none, and its usage is 111 / 2 = 55, rounded
// down. The verdict follows the hits and not the average: 150, 0, 0 averages 50 and still reports
// overload. With a count of zero the verdict stands while the usage is 0.
const OverloadCase kOverloads[] = {
    {"OneSampleOf100", {100}, false, 5, true, 100},
    {"SamplesOf50And61", {50, 61}, false, 5, false, 55},
    {"OneHitStaysForTheEntrysLife", {150, 0, 0}, false, 5, true, 50},
    {"CountZeroGivesUsageZero", {150}, true, 5, true, 0},
    {"AbsentId", {150}, false, 6, false, 0},
};

class OverloadTest : public QueriesTest, public ::testing::WithParamInterface<OverloadCase> {};

TEST_P(OverloadTest, AnswersFromTheEntry) {
  const OverloadCase& c = GetParam();
  // One call per sample, so the entry's count grows with each and the usage becomes an average
  // over the calls.
  for (unsigned int nUsage : c.lSamples) Peer::Add(m_worker, {{5, nUsage, 0}});
  if (c.bZeroCount) Table()[5].m_nStatCnt = 0;
  // A value that no case expects, so a query that left its output untouched would fail, also for
  // AbsentId, which must write 0.
  unsigned int nUsage = 12345;
  EXPECT_EQ(m_worker.IsThreadCpuOverLoad(c.nAsked, nUsage), c.bOverloaded);
  EXPECT_EQ(nUsage, c.nUsage);
}

// The case names become part of the test names, so they must be unique and hold only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Queries, OverloadTest, ::testing::ValuesIn(kOverloads),
                         [](const auto& info) { return info.param.pszName; });

// --- GetHighCpuUsageThread --------------------------------------------------

struct Entry {
  long nTid;
  unsigned int nTotLoad, nStatCnt;
};

struct HighCase {
  const char* pszName;
  std::vector<Entry> lEntries;
  long nTid;
  unsigned int nUsage;
};

void PrintTo(const HighCase& c, std::ostream* os) { *os << c.pszName; }

// The averages decide, in whole numbers. In the tie, 1000 / 2 and 1500 / 3 are both 500 and id 3
// wins, though 7 is listed first. 0 / 3 and 9 / 10 both give 0, which does not beat the starting
// 0, so the answer is thread 0, as for an empty table.
const HighCase kHighs[] = {
    {"TieGoesToTheLowestId", {{7, 1000, 2}, {3, 1500, 3}, {9, 200, 1}}, 3, 500},
    {"StrictlyGreaterWins", {{2, 300, 1}, {8, 301, 1}}, 8, 301},
    {"AveragesRoundDownToZero", {{4, 0, 3}, {5, 9, 10}}, 0, 0},
    {"CountZeroIsSkipped", {{4, 500, 0}, {6, 100, 1}}, 6, 100},
    {"EmptyTable", {}, 0, 0},
};

class HighTest : public QueriesTest, public ::testing::WithParamInterface<HighCase> {};

TEST_P(HighTest, GivesTheHighestAverage) {
  for (const Entry& entry : GetParam().lEntries)
    AddEntry(entry.nTid, entry.nTotLoad, entry.nStatCnt);
  long nTid = 77;
  unsigned int nUsage = 77;
  m_worker.GetHighCpuUsageThread(nTid, nUsage);
  EXPECT_EQ(nTid, GetParam().nTid);
  EXPECT_EQ(nUsage, GetParam().nUsage);
}

INSTANTIATE_TEST_SUITE_P(Queries, HighTest, ::testing::ValuesIn(kHighs),
                         [](const auto& info) { return info.param.pszName; });

// --- GetThreadsCpuUsage -------------------------------------------------

void ExpectRecord(const CSysThreadsCpuUsage& record, const CSysThreadsCpuUsage& expected) {
  SCOPED_TRACE("thread " + std::to_string(expected.m_nTid));
  EXPECT_EQ(record.m_nTid, expected.m_nTid);
  EXPECT_EQ(record.m_strThreadName, expected.m_strThreadName);
  EXPECT_EQ(record.m_nHitCnt, expected.m_nHitCnt);
  EXPECT_EQ(record.m_nAvgSysLoad, expected.m_nAvgSysLoad);
  EXPECT_EQ(record.m_nAvgLoad, expected.m_nAvgLoad);
  EXPECT_EQ(record.m_nStatCnt, expected.m_nStatCnt);
  EXPECT_EQ(record.m_nTotLoad, expected.m_nTotLoad);
}

CSysThreadsCpuUsage Record(long nTid, const char* pszName, unsigned int nHitCnt,
                           unsigned int nAvgSysLoad, unsigned int nAvgLoad, unsigned int nStatCnt,
                           long nTotLoad) {
  CSysThreadsCpuUsage record;
  record.m_nTid = nTid;
  record.m_strThreadName = pszName;
  record.m_nHitCnt = nHitCnt;
  record.m_nAvgSysLoad = nAvgSysLoad;
  record.m_nAvgLoad = nAvgLoad;
  record.m_nStatCnt = nStatCnt;
  record.m_nTotLoad = nTotLoad;
  return record;
}

void ExpectRecords(const std::list<CSysThreadsCpuUsage>& lRecords,
                   const std::vector<CSysThreadsCpuUsage>& lExpected) {
  // A fatal failure leaves this helper at once, so the loop below never steps past the end of a
  // shorter list.
  ASSERT_EQ(lRecords.size(), lExpected.size());
  auto it = lRecords.begin();
  for (const CSysThreadsCpuUsage& expected : lExpected) ExpectRecord(*it++, expected);
}

TEST_F(QueriesTest, RecordsFollowWhatTheListHeld) {
  // Filled out of order, because the records must come out by ascending id. Thread 3 gives 301 / 3
  // = 100 and 1000 / 3 = 333. Thread 5 holds the largest 32-bit sum, which must not turn negative
  // in the record. Thread 8 has no samples, so its averages are 0 although its total is 700 and
  // its window is filled.
  Table()[8] = testhost::Entry().Hits(1).Load(700, 70).Window(1, 700);
  Table()[3] = testhost::Entry().Hits(2).Load(1000, 301).Samples(3).Window(3, 1000);
  Table()[5] = testhost::Entry().Hits(1).Load(4294967295u).Samples(1).Window(1, 0);
  // Records already in the list stay in front, unchanged; the new ones are appended after them,
  // not merged by id.
  std::list<CSysThreadsCpuUsage> lRecords{Record(900, "keep", 1, 2, 3, 4, 5),
                                          Record(1, "me", 0, 0, 0, 0, 0)};
  m_worker.GetThreadsCpuUsage(lRecords);
  EXPECT_EQ(m_host.SleepCount(), 0u) << "a table with entries is not sampled";
  ExpectRecords(lRecords,
                {Record(900, "keep", 1, 2, 3, 4, 5), Record(1, "me", 0, 0, 0, 0, 0),
                 Record(3, "", 2, 100, 333, 3, 1000),
                 Record(5, "", 1, 0, 4294967295u, 1, 4294967295L), Record(8, "", 1, 0, 0, 0, 700)});
}

// GetHighCpuUsageThread on a thread of its own. Start returns once the query
// has ended or sleeps in the kernel (waiting for the worker's lock), so a
// query that no lock holds back has ended by then.
class BusiestQuery {
 public:
  void Start(CModuleSysWatchPriv& worker) {
    m_thread = std::thread([this, &worker] {
      // Published before the query, so that Sleeping can look up this thread while it waits for
      // the lock.
      m_nTid = syscall(SYS_gettid);
      worker.GetHighCpuUsageThread(m_nBusiest, m_nUsage);
      m_bDone = true;
    });
    while (!m_bDone && !Sleeping()) std::this_thread::yield();
  }
  void Join() { m_thread.join(); }
  long Busiest() const { return m_nBusiest; }
  unsigned int Usage() const { return m_nUsage; }

 private:
  // False until the thread has stored its id, and also when its stat line can't be read; in that
  // case m_bDone ends the wait in Start.
  bool Sleeping() {
    if (m_nTid == 0) return false;
    std::ifstream stat("/proc/self/task/" + std::to_string(m_nTid) + "/stat");
    std::string strLine;
    std::getline(stat, strLine);
    // The name stands in parentheses and may itself contain ')', so the last ") " marks its end.
    // In "12 (w (1)) S 1" the state letter S follows that one.
    size_t nEnd = strLine.rfind(") ");
    return nEnd != std::string::npos && strLine.compare(nEnd, 3, ") S") == 0;
  }

  std::thread m_thread;
  std::atomic<long> m_nTid{0};
  std::atomic<bool> m_bDone{false};
  // Plain fields, unlike the two atomics: they may be read only after Join, which orders the
  // query's writes before the reads.
  long m_nBusiest = 0;
  unsigned int m_nUsage = 0;
};

// Sampling runs on the calling thread with the lock held: a query that
// starts during the sampling waits and then sees the table that it made.
TEST_F(QueriesTest, AnEmptyTableIsSampledOnceUnderTheLock) {
  m_host.SetThread(20);
  m_host.SetThread(10);
  m_host.SetThreadLoad(10, 4000, 1000);
  Peer::Tick(m_worker) = 7;
  std::thread::id sleeper;
  BusiestQuery query;
  // The hook runs in the middle of the sampling. Were the lock not held there, the query would
  // finish on the still empty table and report thread 0 with usage 0.
  m_host.SetOnSleep([&](unsigned long) {
    sleeper = std::this_thread::get_id();
    query.Start(m_worker);
  });
  std::list<CSysThreadsCpuUsage> lRecords{Record(900, "keep", 1, 2, 3, 4, 5)};
  m_worker.GetThreadsCpuUsage(lRecords);
  query.Join();
  // The hook refers to locals of this test and would start the query again at another sleep.
  m_host.SetOnSleep(nullptr);

  EXPECT_EQ(m_host.SleepCount(), 1u);
  EXPECT_EQ(sleeper, std::this_thread::get_id());
  EXPECT_EQ(query.Busiest(), 10);
  EXPECT_EQ(query.Usage(), 5000u);
  // Thread 10's load is 4000 + 1000 = 5000, of which 1000 is system load, and it counts as one
  // hit. The idle thread 20 still gets an entry with one sample.
  ExpectRecords(lRecords, {Record(900, "keep", 1, 2, 3, 4, 5),
                           Record(10, "", 1, 1000, 5000, 1, 5000), Record(20, "", 0, 0, 0, 1, 0)});
  // Entries made by this sampling carry the worker's current tick, set to 7 above.
  for (const auto& entry : Table()) EXPECT_EQ(entry.second.m_nLastTick, 7);

  lRecords.clear();
  m_worker.GetThreadsCpuUsage(lRecords);
  EXPECT_EQ(m_host.SleepCount(), 1u) << "the table is no longer empty";
  EXPECT_EQ(lRecords.size(), 2u);
}

TEST_F(QueriesTest, ASamplingWithoutThreadsAppendsNothing) {
  m_host.SetThread(10);
  // The threads can't be listed now, yet the sampling still sleeps once; it leaves both the table
  // and the caller's list as they were.
  m_host.SetTaskDirOpenable(false);
  std::list<CSysThreadsCpuUsage> lRecords{Record(900, "keep", 1, 2, 3, 4, 5)};
  m_worker.GetThreadsCpuUsage(lRecords);
  EXPECT_EQ(m_host.SleepCount(), 1u);
  EXPECT_TRUE(Table().empty());
  ExpectRecords(lRecords, {Record(900, "keep", 1, 2, 3, 4, 5)});
}

}  // namespace
