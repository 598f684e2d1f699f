// The thread report that answers a "thread_info" request: its exact text,
// its elements from the worker's table, and how and where it is sent.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <climits>
#include <future>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hostsvc/MsgTransmit.h"
#include "simhost/SimHost.h"
#include "sysinfo/SysInfoHandler.h"
#include "tests/testhost/Capture.h"
#include "tests/testhost/Peer.h"
#include "tests/testhost/RunningModule.h"

namespace {

const char kRequest[] = R"({"op":"thread_info"})";
const char kEmptyReport[] = R"({"op":"thread_info","payload":[]})";

class ReportTest : public testing::Test {
 protected:
  // Starts the module on the script set so far and asks for one report.
  std::string StartAndAsk() {
    m_pModule = std::make_unique<testhost::RunningModule>(m_host);
    EXPECT_TRUE(m_pModule->Started());
    return Ask();
  }
  // The body of the one answer to one request; empty when none came.
  std::string Ask() {
    m_sent.Clear();
    GetMsgTransmitInstance()->DeliverMsg("T_MSG_SYS_INFO", kRequest);
    std::vector<hostsvc::SentMsg> lSent = m_sent.Sent();
    EXPECT_EQ(lSent.size(), 1u);
    return lSent.empty() ? "" : lSent[0].strBody;
  }
  CModuleSysWatchPriv& Worker() { return m_pModule->Worker(); }

  simhost::SimHost m_host;
  testhost::LogCapture m_log;
  testhost::SentCapture m_sent;
  std::unique_ptr<testhost::RunningModule> m_pModule;
};

TEST_F(ReportTest, EmptyListGivesTheExactEmptyReport) {
  m_host.SetThread(100);
  m_host.SetTaskDirOpenable(false);  // the on-demand sampling finds nothing
  EXPECT_EQ(StartAndAsk(), kEmptyReport);
  EXPECT_TRUE(m_log.Records().empty());
}

TEST_F(ReportTest, ExactTextOfElements) {
  StartAndAsk();  // calm: the table stays empty until the test fills it
  SysWatchPrivPeer::Add(Worker(), {{42, 250, 10}});
  SysWatchPrivPeer::Table& table = SysWatchPrivPeer::TableOf(Worker());
  table[5] = {7, 3000000000u, 0, 300000, 1, 5, 50000};  // total above 2^31
  table[4194304] = {1, 4294967295u, 9, 1, 1, 1, 4294967295u};
  EXPECT_EQ(Ask(), R"({"op":"thread_info","payload":[)"
                   R"({"thread_name":"","pid":"5","hit_cnt":7,"stat_cnt":300000,)"
                   R"("tot_load":3000000000,"avg_laod":10000},)"
                   R"({"thread_name":"","pid":"42","hit_cnt":1,"stat_cnt":1,)"
                   R"("tot_load":250,"avg_laod":250},)"
                   R"({"thread_name":"","pid":"4194304","hit_cnt":1,"stat_cnt":1,)"
                   R"("tot_load":4294967295,"avg_laod":4294967295}]})");
}

struct Expected {
  long nTid;
  unsigned int nHitCnt, nStatCnt, nTotLoad, nAvgLoad;
};

// Checks the parsed report against the expected elements, in their order.
void ExpectReport(const std::string& strBody, const std::vector<Expected>& lExpected) {
  rapidjson::Document doc;
  doc.Parse(strBody.c_str());
  ASSERT_FALSE(doc.HasParseError()) << strBody;
  ASSERT_TRUE(doc.IsObject());
  ASSERT_EQ(doc.MemberCount(), 2u);
  EXPECT_STREQ(doc.MemberBegin()->name.GetString(), "op");
  EXPECT_STREQ(doc.MemberBegin()->value.GetString(), "thread_info");
  const rapidjson::Value& payload = (doc.MemberBegin() + 1)->value;
  EXPECT_STREQ((doc.MemberBegin() + 1)->name.GetString(), "payload");
  ASSERT_TRUE(payload.IsArray());
  ASSERT_EQ(payload.Size(), lExpected.size());
  const char* kKeys[] = {"thread_name", "pid", "hit_cnt", "stat_cnt", "tot_load", "avg_laod"};
  for (rapidjson::SizeType i = 0; i < payload.Size(); ++i) {
    const rapidjson::Value& element = payload[i];
    const Expected& e = lExpected[i];
    SCOPED_TRACE("thread " + std::to_string(e.nTid));
    ASSERT_TRUE(element.IsObject());
    ASSERT_EQ(element.MemberCount(), 6u);
    for (int k = 0; k < 6; ++k)
      EXPECT_STREQ((element.MemberBegin() + k)->name.GetString(), kKeys[k]);
    EXPECT_STREQ(element["thread_name"].GetString(), "");
    EXPECT_STREQ(element["pid"].GetString(), std::to_string(e.nTid).c_str());
    EXPECT_EQ(element["hit_cnt"].GetUint(), e.nHitCnt);
    EXPECT_EQ(element["stat_cnt"].GetUint(), e.nStatCnt);
    EXPECT_EQ(element["tot_load"].GetInt64(), static_cast<int64_t>(e.nTotLoad));
    EXPECT_EQ(element["avg_laod"].GetUint(), e.nAvgLoad);
  }
}

TEST_F(ReportTest, ElementsFromBusyPassesInNumericOrder) {
  m_host.SetProcessLoad(5000);
  // Listed out of order; loads that give exact usages over 2000 ms.
  m_host.SetThread(100);
  m_host.SetThread(99);
  m_host.SetThread(7);
  const unsigned int kLoads[3][3] = {{8000, 0, 300}, {8000, 100, 300}, {8000, 400, 300}};
  for (int nPass = 0; nPass < 3; ++nPass) {
    m_host.SetThreadLoad(100, kLoads[nPass][0], 2000);
    m_host.SetThreadLoad(99, kLoads[nPass][1]);
    m_host.SetThreadLoad(7, kLoads[nPass][2]);
    if (nPass == 0)
      m_pModule = std::make_unique<testhost::RunningModule>(m_host);
    else
      m_pModule->Gate().Step();
  }
  ExpectReport(Ask(), {{7, 3, 3, 900, 300}, {99, 2, 3, 500, 166}, {100, 3, 3, 30000, 10000}});
}

TEST_F(ReportTest, AtMostOneHundredElements) {
  m_host.SetProcessLoad(5000);
  std::vector<Expected> lExpected;
  for (long nTid = 1000; nTid < 1150; ++nTid) {
    m_host.SetThread(nTid);
    m_host.SetThreadLoad(nTid, 200);
    if (lExpected.size() < 100) lExpected.push_back({nTid, 1, 1, 200, 200});
  }
  ExpectReport(StartAndAsk(), lExpected);
}

// Ids of 19 digits and a minus sign: text too long to sit inside a value,
// copied into the document's storage for every element of a full table.
TEST_F(ReportTest, LongestThreadIdsOfAFullTable) {
  StartAndAsk();
  SysWatchPrivPeer::Table& table = SysWatchPrivPeer::TableOf(Worker());
  std::vector<Expected> lExpected;
  for (long i = 0; i < 100; ++i) {
    const long nTid = i < 50 ? LONG_MIN + i : LONG_MAX - 99 + i;
    table[nTid] = {1, 200, 0, 1, 1, 5, 0};
    lExpected.push_back({nTid, 1, 1, 200, 200});
  }
  ExpectReport(Ask(), lExpected);
}

TEST_F(ReportTest, WithoutTransmitterTheRequestIsConsumedSilently) {
  StartAndAsk();
  SysWatchPrivPeer::Add(Worker(), {{42, 250, 0}});
  m_log.Clear();
  m_sent.Clear();
  IMsgTransmit* pTransmit = hostsvc::SetMsgTransmitInstance(nullptr);
  SysWatchPrivPeer::Handler(Worker())->handler(kRequest);
  hostsvc::SetMsgTransmitInstance(pTransmit);  // the worker's stop needs it
  EXPECT_TRUE(m_sent.Sent().empty());
  EXPECT_TRUE(m_log.Records().empty());
}

// Whether another thread can take the worker's lock now: a monitor query
// from a second thread returns at once unless the lock is held.
// Detached, so that a held lock fails the test instead of hanging it.
bool LockIsFree(CModuleSysWatchPriv& worker) {
  auto pDone = std::make_shared<std::promise<void>>();
  std::future<void> done = pDone->get_future();
  std::thread([&worker, pDone] {
    long nTid;
    unsigned int nUsage;
    worker.GetHighCpuUsageThread(nTid, nUsage);
    pDone->set_value();
  }).detach();
  return done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
}

TEST_F(ReportTest, SentOnTheDeliveringThreadWithNoLockHeld) {
  StartAndAsk();
  SysWatchPrivPeer::Add(Worker(), {{42, 250, 0}});
  std::vector<hostsvc::SentMsg> lSent;
  std::thread::id sendingThread;
  bool bLockFree = false;
  hostsvc::DefaultMsgTransmit().SetListener([&](const hostsvc::SentMsg& msg) {
    lSent.push_back(msg);
    sendingThread = std::this_thread::get_id();
    bLockFree = LockIsFree(Worker());
    return true;
  });
  std::thread::id deliveringThread;
  std::thread deliverer([&] {
    deliveringThread = std::this_thread::get_id();
    GetMsgTransmitInstance()->DeliverMsg("T_MSG_SYS_INFO", kRequest);
    EXPECT_EQ(lSent.size(), 1u);  // before the delivery returned
  });
  deliverer.join();
  hostsvc::DefaultMsgTransmit().SetListener(nullptr);
  ASSERT_EQ(lSent.size(), 1u);
  EXPECT_EQ(sendingThread, deliveringThread);
  EXPECT_TRUE(bLockFree);
  EXPECT_EQ(lSent[0].strType, "T_MSG_SYS_INFO_RSP");
  EXPECT_EQ(lSent[0].strBody,
            R"({"op":"thread_info","payload":[{"thread_name":"","pid":"42","hit_cnt":1,)"
            R"("stat_cnt":1,"tot_load":250,"avg_laod":250}]})");
  EXPECT_EQ(lSent[0].strDest, "");
  EXPECT_EQ(lSent[0].nPriority, 2);
  EXPECT_EQ(lSent[0].nFlags, 0);
}

}  // namespace
