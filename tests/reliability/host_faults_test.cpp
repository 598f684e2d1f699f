// What the host can do to the module: refuse its handler, have no
// transmitter when a report goes out, fail to send it, log slowly. Each
// gets its fixed outcome, and after StopWork nothing of the module is
// left registered with the host.
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/Monitor.h"
#include "hostsvc/Log.h"
#include "hostsvc/Throttle.h"
#include "simhost/SimHost.h"
#include "syswatch/Notices.h"
#include "tests/testhost/Capture.h"
#include "tests/testhost/CountingTransmit.h"
#include "tests/testhost/RunningModule.h"

namespace {

const char kRequest[] = R"({"op":"thread_info"})";
constexpr long kThrottledTid = 300;

bool FaceGiven() {
  return CSingleton<CMonitor>::m_pInstance->Query([](CSysIntf&) {});
}

class HostFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    m_host.SetProcessLoad(5000);
    m_host.SetThread(kThrottledTid);
    m_host.SetThreadLoad(kThrottledTid, 5000);
  }

  // Once the module is stopped and removed: no face, no handler.
  static void ExpectNothingLeft(hostsvc::CMsgTransmit& transmit) {
    EXPECT_FALSE(FaceGiven());
    EXPECT_EQ(transmit.RegisteredCount(), 0u);
    EXPECT_FALSE(transmit.DeliverMsg("T_MSG_SYS_INFO", kRequest));
  }

  simhost::SimHost m_host;
  testhost::LogCapture m_log;
};

TEST_F(HostFaults, RefusedRegistrationLeavesLoopAndFaceUntilStopWork) {
  testhost::CountingTransmit transmit;
  transmit.Refuse();
  {
    testhost::RunningModule running(m_host);
    EXPECT_FALSE(running.Started());
    ASSERT_EQ(m_log.Records().size(), 1u);
    EXPECT_EQ(m_log.Records()[0].strText, "RegisterMsgHandler failed");
    EXPECT_EQ(m_log.Records()[0].eLevel, qel::QEL_LOG_ERROR);
    running.Gate().WaitForPause(1);  // the loop runs all the same
    EXPECT_TRUE(FaceGiven());
    EXPECT_FALSE(transmit.DeliverMsg("T_MSG_SYS_INFO", kRequest));
  }
  EXPECT_EQ(transmit.RegisterCalls().size(), 1u);
  EXPECT_EQ(transmit.UnRegisterCalls().size(), 1u);  // also for the refused handler
  EXPECT_EQ(transmit.Deliveries(), 0);
  EXPECT_EQ(m_log.Records().size(), 1u);
  ExpectNothingLeft(transmit);
}

TEST_F(HostFaults, NoTransmitterWhenTheReportGoesOut) {
  testhost::SentCapture sent;
  hostsvc::CMsgTransmit& transmit = hostsvc::DefaultMsgTransmit();
  {
    testhost::RunningModule running(m_host);
    ASSERT_TRUE(running.Started());
    IMsgTransmit* pPrev = hostsvc::SetMsgTransmitInstance(nullptr);
    EXPECT_TRUE(transmit.DeliverMsg("T_MSG_SYS_INFO", kRequest));  // consumed, unanswered
    hostsvc::SetMsgTransmitInstance(pPrev);
    EXPECT_TRUE(sent.Sent().empty());
    EXPECT_TRUE(transmit.DeliverMsg("T_MSG_SYS_INFO", kRequest));
    EXPECT_EQ(sent.Sent().size(), 1u);
  }
  EXPECT_TRUE(m_log.Records().empty());
  ExpectNothingLeft(transmit);
}

TEST_F(HostFaults, FailedSendIsNotNoticed) {
  hostsvc::CMsgTransmit& transmit = hostsvc::DefaultMsgTransmit();
  int nSends = 0;
  transmit.SetListener([&](const hostsvc::SentMsg&) { return ++nSends, false; });
  {
    testhost::RunningModule running(m_host);
    ASSERT_TRUE(running.Started());
    EXPECT_TRUE(transmit.DeliverMsg("T_MSG_SYS_INFO", kRequest));
    EXPECT_TRUE(transmit.DeliverMsg("T_MSG_SYS_INFO", kRequest));
  }
  transmit.SetListener(nullptr);
  EXPECT_EQ(nSends, 2);
  EXPECT_TRUE(m_log.Records().empty());
  ExpectNothingLeft(transmit);
}

// A sink that holds the first record of one text until the test lets it go.
class HoldingSink {
 public:
  explicit HoldingSink(const std::string& strHeld) : m_strHeld(strHeld) {
    hostsvc::SetLogSink([this](const hostsvc::LogRecord& record) { Take(record); });
  }
  ~HoldingSink() { hostsvc::SetLogSink(nullptr); }

  void WaitUntilHolding() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [&] { return m_bHolding; });
  }
  void Let() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bLet = true;
    m_cv.notify_all();
  }
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lTexts;
  }

 private:
  void Take(const hostsvc::LogRecord& record) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_lTexts.push_back(record.strText);
    if (record.strText != m_strHeld || m_bHolding) return;
    m_bHolding = true;
    m_cv.notify_all();
    m_cv.wait(lock, [&] { return m_bLet; });
  }

  const std::string m_strHeld;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_bHolding = false, m_bLet = false;
  std::vector<std::string> m_lTexts;
};

// The loop logs its notice holding the module's lock; while the sink holds
// it, host threads log and query behind it. Once it lets go, all of them
// finish, every record arrives, and the module stops.
TEST_F(HostFaults, SlowLoggerSinkDelaysButLosesNothing) {
  hostsvc::CMsgTransmit& transmit = hostsvc::DefaultMsgTransmit();
  hostsvc::SetThrottledThreadId(kThrottledTid);
  {
    testhost::RunningModule running(m_host);
    ASSERT_TRUE(running.Started());
    running.Gate().Steps(3);  // four samples in the throttled thread's window
    HoldingSink sink(syswatch::NoticeText(syswatch::Notice::Enter));
    running.Gate().Release();  // the fifth fills the window: the notice
    sink.WaitUntilHolding();
    std::vector<std::thread> lThreads;
    for (int i = 0; i < 4; ++i) {
      lThreads.emplace_back([&] { transmit.DeliverMsg("T_MSG_SYS_INFO", ""); });
      lThreads.emplace_back([&] {
        long nTid = 0;
        unsigned int nUsage = 0;
        CSingleton<CMonitor>::m_pInstance->Query(
            [&](CSysIntf& face) { face.GetHighCpuUsageThread(nTid, nUsage); });
        EXPECT_EQ(nTid, kThrottledTid);
      });
    }
    sink.Let();
    for (std::thread& t : lThreads) t.join();
    running.Gate().WaitForPause(5);
    std::vector<std::string> lTexts = sink.Texts();
    ASSERT_EQ(lTexts.size(), 5u);
    EXPECT_EQ(lTexts[0], syswatch::NoticeText(syswatch::Notice::Enter));
    for (size_t i = 1; i < lTexts.size(); ++i) EXPECT_EQ(lTexts[i], "CSysInfoHandler Msg Empty");
  }
  hostsvc::SetThrottledThreadId(0);
  qel::CThreadUtil::SetSleepRatio(1);
  ExpectNothingLeft(transmit);
}

}  // namespace
