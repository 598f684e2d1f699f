// The host's own hot-threads request, answered by the sampler's library in
// this process (which links it) through the reference transmitter, with the
// module's table taken from a face handed to the host's monitor.
#include <sys/syscall.h>
#include <unistd.h>

#include <rapidjson/document.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/Monitor.h"
#include "hostsvc/MsgTransmit.h"
#include "hotthreads/HotThreadsRequest.h"
#include "tests/hotthreads/Workload.h"

namespace {

// A module's face whose table holds the records given.
class CTableFace : public CSysIntf {
 public:
  explicit CTableFace(std::list<CSysThreadsCpuUsage> lRecords) : m_lRecords(std::move(lRecords)) {}
  // Names the first record in the order given, not the busiest one, and always puts the usage at
  // 0; an empty table gives thread id 0.
  void GetHighCpuUsageThread(long& nTid, unsigned int& nUsage) override {
    nTid = m_lRecords.empty() ? 0 : m_lRecords.front().m_nTid;
    nUsage = 0;
  }
  // Appends to the caller's list and keeps what it already holds, so repeated calls on one list
  // repeat the records.
  void GetThreadsCpuUsage(std::list<CSysThreadsCpuUsage>& lUsage) override {
    lUsage.insert(lUsage.end(), m_lRecords.begin(), m_lRecords.end());
  }
  bool IsThreadCpuOverLoad(long, unsigned int&) override { return false; }
  long GetCurrThreadId() override { return static_cast<long>(syscall(SYS_gettid)); }

 private:
  const std::list<CSysThreadsCpuUsage> m_lRecords;
};

// Makes a record as if from three measurements, with the fields agreeing with one another: the
// total is three times the average, and above 99 all three count as hits. Record(8, 120) has a
// total of 360 and 3 hits; Record(nSelf, 10) has 30 and none.
CSysThreadsCpuUsage Record(long nTid, unsigned nAvgLoad) {
  CSysThreadsCpuUsage record;
  record.m_nTid = nTid;
  record.m_nAvgLoad = nAvgLoad;
  record.m_nStatCnt = 3;
  record.m_nHitCnt = nAvgLoad > 99 ? 3 : 0;
  record.m_nTotLoad = 3L * nAvgLoad;
  return record;
}

// Gives each test a thread of this process that is busy for as long as the test runs, so that
// there is something real to sample. The thread id doubles as the ready flag: zero means that the
// thread has not started yet, and SetUp does not return before it changes.
class HotThreadsRequest : public testing::Test {
 protected:
  void SetUp() override {
    m_thread = std::thread([this] {
      m_nBusyTid.store(static_cast<long>(syscall(SYS_gettid)));
      workload::fp::BusyLoop(m_bStop);
    });
    while (m_nBusyTid.load() == 0) std::this_thread::yield();
  }
  void TearDown() override {
    // Stopping must come before the join, because BusyLoop ends only when it sees the flag.
    CSingleton<CMonitor>::m_pInstance->SetSysIntf(nullptr);
    m_bStop.store(true);
    m_thread.join();
  }
  // The answers to one delivery of body, with the table of lRecords.
  std::vector<hostsvc::SentMsg> Ask(const std::string& strBody,
                                    std::list<CSysThreadsCpuUsage> lRecords) {
    // The face lives on this call's stack while the monitor holds its address, so the monitor has
    // to let go of it before Ask returns.
    CTableFace face(std::move(lRecords));
    CSingleton<CMonitor>::m_pInstance->SetSysIntf(&face);
    // Set up before the delivery and emptied right after it: the tests count on the answer being
    // sent before DeliverMsg returns.
    hostsvc::CSentRecorder sent;
    hostsvc::DefaultMsgTransmit().DeliverMsg(hotthreads::kHotThreadsType, strBody);
    CSingleton<CMonitor>::m_pInstance->SetSysIntf(nullptr);
    return sent.Take();
  }

  std::atomic<bool> m_bStop{false};
  std::atomic<long> m_nBusyTid{0};
  std::thread m_thread;
};

// The highest load, 9500, goes with an id that is no thread of this process. The busy thread with
// 9000 must therefore come first, and the two places asked for must still be filled, from the
// caller's own records of 10 and 5.
TEST_F(HotThreadsRequest, AnswersTheBusiestThreadsWithTheirStacks) {
  const long nSelf = static_cast<long>(syscall(SYS_gettid));
  const std::vector<hostsvc::SentMsg> lSent =
      Ask(R"({"op":"hot_threads","top":2})", {Record(nSelf, 10), Record(m_nBusyTid.load(), 9000),
                                              Record(99999999, 9500), Record(nSelf, 5)});
  ASSERT_EQ(lSent.size(), 1u);
  EXPECT_EQ(lSent[0].strType, "T_MSG_HOT_THREADS_RSP");
  rapidjson::Document doc;
  doc.Parse(lSent[0].strBody.c_str());
  ASSERT_TRUE(doc.IsObject()) << lSent[0].strBody;
  EXPECT_STREQ(doc["op"].GetString(), "hot_threads");
  const rapidjson::Value& payload = doc["payload"];
  // The thread that is not of this process is left out; the busiest first.
  ASSERT_EQ(payload.Size(), 2u) << lSent[0].strBody;
  const rapidjson::Value& busy = payload[0];
  EXPECT_EQ(busy["pid"].GetString(), std::to_string(m_nBusyTid.load()));
  const char* const kReportKeys[] = {"thread_name", "pid",   "hit_cnt", "stat_cnt", "tot_load",
                                     "avg_laod",    "ended", "cpu_ns",  "samples",  "stacks"};
  // RapidJSON keeps members in the order of the text, so walking the iterator checks the order of
  // the keys as well as their presence. A "refused" member would stand between "avg_laod" and
  // "ended" and break the walk.
  auto member = busy.MemberBegin();
  for (const char* pszKey : kReportKeys) {
    ASSERT_NE(member, busy.MemberEnd());
    EXPECT_STREQ(member->name.GetString(), pszKey);
    ++member;
  }
  EXPECT_EQ(busy["avg_laod"].GetUint(), 9000u);
  EXPECT_GT(busy["samples"].GetUint64(), 0u);
  const rapidjson::Value& stacks = busy["stacks"];
  ASSERT_GT(stacks.Size(), 0u);
  EXPECT_LE(stacks.Size(), hotthreads::kReportedStacks);
  // The report turns the frames round: the running function is first here, but last in
  // CStack::lFrames.
  const rapidjson::Value& running = stacks[0]["frames"][0];
  EXPECT_EQ(std::string(running["function"].GetString()).find("workload::fp::Spin"), 0u)
      << lSent[0].strBody;
  EXPECT_TRUE(running.HasMember("file"));
  EXPECT_GT(running["line"].GetUint(), 0u);
}

TEST(HotThreadsReport, ElementsInTheRecordsOrderStacksRunningFunctionFirstAtMostFive) {
  hotthreads::CThreadProfile sampled;
  sampled.nTid = 7;
  sampled.strName = "Busy-1";
  sampled.nCpuNs = 990000000;
  sampled.nSamples = 21;
  // Six stacks with counts 6 down to 1, which add up to the 21 samples. The report keeps five of
  // them, so the one with count 1 drops out while "samples" stays 21.
  for (uint64_t n = 6; n > 0; --n) {
    hotthreads::CStack stack;
    stack.lFrames = {{"main", "", 0}, {"Work(int)", "w.cpp", 12}};
    stack.nCount = n;
    stack.bBroken = n == 6;
    sampled.lStacks.push_back(stack);
  }
  hotthreads::CThreadProfile refused;
  refused.nTid = 8;
  refused.strRefused = "blocks SIGPROF";
  // This name comes from the record, as the refused profile has none; for thread 7 it is the
  // profile that supplies "Busy-1".
  CSysThreadsCpuUsage named = Record(8, 120);
  named.m_strThreadName = "Worker";
  // The profiles are passed in the opposite order to the records, so the right output proves that
  // they are matched by thread id.
  const std::string strReport =
      hotthreads::HotThreadsReport({Record(7, 9000), named}, {refused, sampled});
  const auto stack = [](int nCount, bool bIncomplete) {
    return "{\"count\":" + std::to_string(nCount) +
           ",\"truncated\":false,\"incomplete\":" + (bIncomplete ? "true" : "false") +
           ",\"frames\":[{\"function\":\"Work(int)\",\"file\":\"w.cpp\",\"line\":12},"
           "{\"function\":\"main\"}]}";
  };
  std::string strStacks = stack(6, true);
  for (int n = 5; n > 1; --n) strStacks += "," + stack(n, false);
  EXPECT_EQ(strReport,
            "{\"op\":\"hot_threads\",\"payload\":["
            "{\"thread_name\":\"Busy-1\",\"pid\":\"7\",\"hit_cnt\":3,\"stat_cnt\":3,"
            "\"tot_load\":27000,\"avg_laod\":9000,\"ended\":false,\"cpu_ns\":990000000,"
            "\"samples\":21,\"stacks\":[" +
                strStacks +
                "]},{\"thread_name\":\"Worker\",\"pid\":\"8\",\"hit_cnt\":3,\"stat_cnt\":3,"
                "\"tot_load\":360,\"avg_laod\":120,\"refused\":\"blocks SIGPROF\","
                "\"ended\":false,\"cpu_ns\":0,\"samples\":0,\"stacks\":[]}]}");
}

TEST_F(HotThreadsRequest, BadRequestsGetNoAnswer) {
  const long nBusy = m_nBusyTid.load();
  // The table holds a busy thread that could be sampled, so a missing answer is due to the body
  // alone. The numbers 0 and 11 lie just outside what is accepted for both "top" and "seconds".
  for (const char* pszBody :
       {"", "{", "[]", R"({"op":"thread_info"})", R"({"op":1})", R"({"top":2})",
        R"({"op":"hot_threads","top":0})", R"({"op":"hot_threads","top":11})",
        R"({"op":"hot_threads","top":-1})", R"({"op":"hot_threads","top":"2"})",
        R"({"op":"hot_threads","seconds":0})", R"({"op":"hot_threads","seconds":11})",
        R"({"op":"hot_threads","seconds":1.5})"}) {
    SCOPED_TRACE(pszBody);
    EXPECT_TRUE(Ask(pszBody, {Record(nBusy, 9000)}).empty());
  }
}

TEST_F(HotThreadsRequest, WithoutTheModulesFaceNoAnswerWithAnEmptyTableAnEmptyReport) {
  // Delivered without Ask, so the monitor has no face at this point. The same body gets an answer
  // below once a face is set, even with an empty table, which also shows that "top" and "seconds"
  // may be left out.
  hostsvc::CSentRecorder sent;
  hostsvc::DefaultMsgTransmit().DeliverMsg(hotthreads::kHotThreadsType, R"({"op":"hot_threads"})");
  EXPECT_TRUE(sent.Take().empty());
  const std::vector<hostsvc::SentMsg> lSent = Ask(R"({"op":"hot_threads"})", {});
  ASSERT_EQ(lSent.size(), 1u);
  EXPECT_EQ(lSent[0].strBody, R"({"op":"hot_threads","payload":[]})");
}

}  // namespace
