// The host services' promises about their callbacks: a second monitor
// leaves the shared one; the transmitter's recorders each record while they
// live; a replaced callee is waited for, and only it; a delivery reaches the
// handlers listed when it starts; a callback that calls back in neither
// hangs nor goes unreported.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/Monitor.h"
#include "host/QelUtil.h"
#include "hostsvc/MsgTransmit.h"
#include "hostsvc/Throttle.h"
#include "simhost/SimHost.h"
#include "tests/testhost/Capture.h"

namespace {

// --- the monitor -------------------------------------------------------------

// A host that makes a monitor of its own beside the library's: the shared
// pointer stays on the library's one, also once the second is destroyed, and
// the log says why the second never hears from the module.
TEST(Monitor, ASecondMonitorLeavesTheSharedOne) {
  CMonitor* pShared = CSingleton<CMonitor>::m_pInstance;
  ASSERT_NE(pShared, nullptr);
  testhost::LogCapture log;
  {
    CMonitor second;
    EXPECT_EQ(CSingleton<CMonitor>::m_pInstance, pShared);
  }
  EXPECT_EQ(CSingleton<CMonitor>::m_pInstance, pShared);
  EXPECT_EQ(log.Count("CMonitor: the process has its monitor already "
                      "(CSingleton<CMonitor>::m_pInstance); the module does not see this one"),
            1);
}

// --- sent recorders ------------------------------------------------------------

// Recorders of one transmitter made and destroyed in any order: each records
// what is sent while it lives, and a message sent with none alive is not
// taken.
TEST(SentRecorder, EveryLiveRecorderRecordsInAnyOrder) {
  struct Case {
    const char* pszName;
    bool bDestroyFirst;  // A, then B, then A destroyed (else B destroyed)
  };
  const Case cases[] = {{"A, B, A destroyed", true}, {"A, B, B destroyed", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    hostsvc::CMsgTransmit transmit;
    auto pA = std::make_unique<hostsvc::CSentRecorder>(transmit);
    EXPECT_TRUE(transmit.TransmitMsg("T", "1", "", 0, 0));
    auto pB = std::make_unique<hostsvc::CSentRecorder>(transmit);
    EXPECT_TRUE(transmit.TransmitMsg("T", "2", "", 0, 0));
    std::unique_ptr<hostsvc::CSentRecorder>& pGone = c.bDestroyFirst ? pA : pB;
    std::unique_ptr<hostsvc::CSentRecorder>& pLeft = c.bDestroyFirst ? pB : pA;
    const size_t nLeftBefore = pLeft->Sent().size();
    pGone.reset();
    EXPECT_TRUE(transmit.TransmitMsg("T", "3", "", 0, 0));
    const std::vector<hostsvc::SentMsg> lLeft = pLeft->Take();
    ASSERT_EQ(lLeft.size(), nLeftBefore + 1);
    EXPECT_EQ(lLeft.back().strBody, "3");
    pLeft.reset();
    EXPECT_FALSE(transmit.TransmitMsg("T", "4", "", 0, 0));
    transmit.SetListener(nullptr);
  }
}

// Each recorder of its own transmitter; the default transmitter's recorder
// hears nothing sent elsewhere.
TEST(SentRecorder, RecordsItsOwnTransmitterOnly) {
  hostsvc::CMsgTransmit one, other;
  hostsvc::CSentRecorder oneSent(one), otherSent(other), defaultSent;
  one.TransmitMsg("T", "one", "", 0, 0);
  other.TransmitMsg("T", "other", "", 0, 0);
  ASSERT_EQ(oneSent.Sent().size(), 1u);
  EXPECT_EQ(oneSent.Sent()[0].strBody, "one");
  ASSERT_EQ(otherSent.Sent().size(), 1u);
  EXPECT_EQ(otherSent.Sent()[0].strBody, "other");
  EXPECT_TRUE(defaultSent.Sent().empty());
}

// --- replacing a callee while calls run ---------------------------------------

// Where the first call to arrive stops until the test opens it; the calls
// after it pass. Thread-safe.
class Gate {
 public:
  void Pass() {
    hostsvc::CMutexLock lock(&m_mutex);
    if (m_nEntered++ != 0) return;
    m_cv.SignalAll();
    while (!m_bOpen) m_cv.Wait(m_mutex);
  }
  bool Entered() {
    hostsvc::CMutexLock lock(&m_mutex);
    return m_nEntered != 0;
  }
  // False when no call arrived within a time that only a hang exceeds.
  bool WaitEntered() {
    const auto deadline = hostsvc::CCondVar::Clock::now() + std::chrono::seconds(10);
    hostsvc::CMutexLock lock(&m_mutex);
    while (m_nEntered == 0 && m_cv.WaitUntil(m_mutex, deadline)) {
    }
    return m_nEntered != 0;
  }
  void Open() {
    hostsvc::CMutexLock lock(&m_mutex);
    m_bOpen = true;
    m_cv.SignalAll();
  }

 private:
  hostsvc::CMutex m_mutex;
  hostsvc::CCondVar m_cv;
  int m_nEntered SYSWATCH_GUARDED_BY(m_mutex) = 0;
  bool m_bOpen SYSWATCH_GUARDED_BY(m_mutex) = false;
};

// A service that calls a callee which the test replaces.
class CalleeHost {
 public:
  virtual ~CalleeHost() = default;
  // Installs, in place of the current one, a callee that runs body.
  virtual void Install(std::function<void()> body) = 0;
  // One call of the callee installed.
  virtual void Call() = 0;
};

class ListenerHost : public CalleeHost {
 public:
  ~ListenerHost() override { m_transmit.SetListener(nullptr); }
  void Install(std::function<void()> body) override {
    m_transmit.SetListener([body](const hostsvc::SentMsg&) { return body(), true; });
  }
  void Call() override { m_transmit.TransmitMsg("T", "", "", 0, 0); }

 private:
  hostsvc::CMsgTransmit m_transmit;
};

// A face whose every query runs body.
class BodyFace : public CSysIntf {
 public:
  explicit BodyFace(std::function<void()> body) : m_body(std::move(body)) {}
  void GetHighCpuUsageThread(long&, unsigned int&) override { m_body(); }
  void GetThreadsCpuUsage(std::list<CSysThreadsCpuUsage>&) override { m_body(); }
  bool IsThreadCpuOverLoad(long, unsigned int&) override { return m_body(), false; }
  long GetCurrThreadId() override { return m_body(), 0; }

 private:
  const std::function<void()> m_body;
};

CMonitor& Monitor() { return *CSingleton<CMonitor>::m_pInstance; }

class FaceHost : public CalleeHost {
 public:
  ~FaceHost() override { Monitor().SetSysIntf(nullptr); }
  void Install(std::function<void()> body) override {
    m_lFaces.emplace_back(std::move(body));  // installs come one at a time
    Monitor().SetSysIntf(&m_lFaces.back());
  }
  void Call() override {
    Monitor().Query([](CSysIntf& face) { face.GetCurrThreadId(); });
  }

 private:
  std::list<BodyFace> m_lFaces;
};

class SleepHookHost : public CalleeHost {
 public:
  ~SleepHookHost() override { m_host.SetOnSleep(nullptr); }
  void Install(std::function<void()> body) override {
    m_host.SetOnSleep([body](unsigned long) { body(); });
  }
  void Call() override { qel::CToolUtil::msleep(1); }

 private:
  simhost::SimHost m_host;
};

// One service of the replacement tests: its name, and how to make it.
struct CalleeCase {
  const char* pszName;
  std::function<std::unique_ptr<CalleeHost>()> make;
};

// One call is inside the old callee while steady traffic goes on: the
// replacement installs the new callee at once, and returns as soon as the
// old callee's call ends, while a call of the new one still runs.
TEST(Replace, WaitsForTheReplacedCalleeOnly) {
  const CalleeCase cases[] = {
      {"transmitter listener", [] { return std::make_unique<ListenerHost>(); }},
      {"monitor face", [] { return std::make_unique<FaceHost>(); }},
      {"simulated host's sleep hook", [] { return std::make_unique<SleepHookHost>(); }},
  };
  for (const CalleeCase& c : cases) {
    std::unique_ptr<CalleeHost> pHost = c.make();
    Gate oldCallee, newCallee, replaced;
    pHost->Install([&] { oldCallee.Pass(); });
    std::thread inOld([&] { pHost->Call(); });
    ASSERT_TRUE(oldCallee.WaitEntered()) << c.pszName;
    std::thread replacer([&] {
      pHost->Install([&] { newCallee.Pass(); });
      replaced.Pass();
    });
    std::thread traffic([&] {
      while (!newCallee.Entered()) {
        pHost->Call();
        std::this_thread::yield();
      }
    });
    EXPECT_TRUE(newCallee.WaitEntered()) << c.pszName << ": the new callee is not called meanwhile";
    oldCallee.Open();
    EXPECT_TRUE(replaced.WaitEntered())
        << c.pszName << ": the replacement waits for the new callee";
    newCallee.Open();
    replaced.Open();
    inOld.join();
    replacer.join();
    traffic.join();
  }
}

// A handler that runs body.
class BodyHandler : public IProtocolHandler {
 public:
  explicit BodyHandler(std::function<void()> body) : m_body(std::move(body)) {}
  void handler(const std::string&) override { m_body(); }

 private:
  const std::function<void()> m_body;
};

// The handler of one type, replaced by registering the new one and
// unregistering the old.
class HandlerHost : public CalleeHost {
 public:
  ~HandlerHost() override { m_transmit.UnRegisterProtocolHandler("T", m_pHandler.get()); }
  void Install(std::function<void()> body) override {
    auto pNew = std::make_unique<BodyHandler>(std::move(body));
    m_transmit.RegisterProtocolHandler("T", pNew.get());
    if (m_pHandler) m_transmit.UnRegisterProtocolHandler("T", m_pHandler.get());
    m_pHandler = std::move(pNew);  // no delivery runs in the old one any more
  }
  void Call() override { m_transmit.DeliverMsg("T", ""); }

 private:
  hostsvc::CMsgTransmit m_transmit;
  std::unique_ptr<BodyHandler> m_pHandler;
};

// Threads call without pause while one thread replaces the callee again and
// again: no call of a callee runs, or starts, once its replacement has
// returned (each callee checks its own mark, set then, when it starts and
// when it ends).
TEST(Replace, SteadyCallsNeverMeetAReplacedCallee) {
  const CalleeCase cases[] = {
      {"transmitter listener", [] { return std::make_unique<ListenerHost>(); }},
      {"transmitter handler", [] { return std::make_unique<HandlerHost>(); }},
      {"monitor face", [] { return std::make_unique<FaceHost>(); }},
      {"simulated host's sleep hook", [] { return std::make_unique<SleepHookHost>(); }},
  };
  constexpr int kReplacements = 2000;
  constexpr int kCallers = 3;
  for (const CalleeCase& c : cases) {
    std::unique_ptr<CalleeHost> pHost = c.make();
    std::list<std::atomic<bool>> lReplaced;  // one mark per callee, in place
    std::atomic<int> nLate{0};
    auto install = [&] {
      std::atomic<bool>& bReplaced = lReplaced.emplace_back(false);
      pHost->Install([&bReplaced, &nLate] {
        if (bReplaced) ++nLate;
        std::this_thread::yield();
        if (bReplaced) ++nLate;
      });
    };
    install();
    std::atomic<bool> bStop{false};
    std::vector<std::thread> lCallers;
    lCallers.reserve(kCallers);
    for (int i = 0; i < kCallers; ++i) {
      lCallers.emplace_back([&] {
        while (!bStop) pHost->Call();
      });
    }
    for (int i = 0; i < kReplacements; ++i) {
      std::atomic<bool>& bOld = lReplaced.back();
      install();
      bOld = true;
    }
    bStop = true;
    for (std::thread& caller : lCallers) caller.join();
    EXPECT_EQ(nLate, 0) << c.pszName;
  }
}

// Where two calls wait until both have arrived.
class Meeting {
 public:
  void Arrive() {
    hostsvc::CMutexLock lock(&m_mutex);
    ++m_nArrived;
    m_cv.SignalAll();
    while (m_nArrived < 2) m_cv.Wait(m_mutex);
  }

 private:
  hostsvc::CMutex m_mutex;
  hostsvc::CCondVar m_cv;
  int m_nArrived SYSWATCH_GUARDED_BY(m_mutex) = 0;
};

// Two calls of one listener that each replace it, at once: neither waits for
// the other's call, which is as stuck as its own.
TEST(Replace, TwoCallsReplacingTheirCalleeAtOnce) {
  hostsvc::CMsgTransmit transmit;
  Meeting meeting;
  transmit.SetListener([&](const hostsvc::SentMsg&) {
    meeting.Arrive();
    transmit.SetListener([](const hostsvc::SentMsg&) { return false; });
    return true;
  });
  testhost::LogCapture log;
  std::thread other([&] { EXPECT_TRUE(transmit.TransmitMsg("T", "", "", 0, 0)); });
  EXPECT_TRUE(transmit.TransmitMsg("T", "", "", 0, 0));
  other.join();
  EXPECT_FALSE(transmit.TransmitMsg("T", "", "", 0, 0));
  EXPECT_EQ(log.Count("CMsgTransmit::SetListener inside a listener: returns while that call runs"),
            2);
  transmit.SetListener(nullptr);
}

// --- delivering to the handlers of a type ------------------------------------------

// A handler that notes its name in a shared list, then runs its action.
class NamedHandler : public IProtocolHandler {
 public:
  NamedHandler(const char* pszName, std::vector<std::string>& lCalls)
      : m_pszName(pszName), m_lCalls(lCalls) {}
  void handler(const std::string&) override {
    m_lCalls.push_back(m_pszName);
    if (m_action) m_action();
  }
  std::function<void()> m_action;

 private:
  const char* const m_pszName;
  std::vector<std::string>& m_lCalls;
};

// A delivery reaches the handlers of its type that were registered when it
// started, in the order registered, but those unregistered before their
// turn; what an earlier handler changes shows in the next delivery.
TEST(Deliver, ToTheHandlersListedWhenItStarts) {
  struct Case {
    const char* pszName;
    // Given the transmitter and the handlers a, b (type "T") and d (not
    // registered), sets a's action.
    std::function<void(hostsvc::CMsgTransmit&, NamedHandler&, NamedHandler&, NamedHandler&)> arm;
    std::vector<std::string> lFirst, lSecond;  // the handlers two deliveries reach
  };
  const Case cases[] = {
      {"nothing changes",
       [](hostsvc::CMsgTransmit&, NamedHandler&, NamedHandler&, NamedHandler&) {},
       {"a", "b"},
       {"a", "b"}},
      {"a unregisters b",
       [](hostsvc::CMsgTransmit& t, NamedHandler& a, NamedHandler& b, NamedHandler&) {
         a.m_action = [&t, &b] { t.UnRegisterProtocolHandler("T", &b); };
       },
       {"a"},
       {"a"}},
      {"a unregisters itself",
       [](hostsvc::CMsgTransmit& t, NamedHandler& a, NamedHandler&, NamedHandler&) {
         a.m_action = [&t, &a] { t.UnRegisterProtocolHandler("T", &a); };
       },
       {"a", "b"},
       {"b"}},
      {"a registers d",
       [](hostsvc::CMsgTransmit& t, NamedHandler& a, NamedHandler&, NamedHandler& d) {
         a.m_action = [&t, &d] { t.RegisterProtocolHandler("T", &d); };
       },
       {"a", "b"},
       {"a", "b", "d"}},
      {"a unregisters b and registers it again",
       [](hostsvc::CMsgTransmit& t, NamedHandler& a, NamedHandler& b, NamedHandler&) {
         a.m_action = [&t, &b] {
           t.UnRegisterProtocolHandler("T", &b);
           t.RegisterProtocolHandler("T", &b);
         };
       },
       {"a"},
       {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    testhost::LogCapture log;
    hostsvc::CMsgTransmit transmit;
    std::vector<std::string> lCalls;
    NamedHandler a("a", lCalls), b("b", lCalls), other("other", lCalls), d("d", lCalls);
    ASSERT_TRUE(transmit.RegisterProtocolHandler("T", &a));
    ASSERT_TRUE(transmit.RegisterProtocolHandler("U", &other));
    ASSERT_TRUE(transmit.RegisterProtocolHandler("T", &b));
    c.arm(transmit, a, b, d);
    EXPECT_TRUE(transmit.DeliverMsg("T", "x"));
    EXPECT_EQ(lCalls, c.lFirst);
    lCalls.clear();
    a.m_action = nullptr;
    EXPECT_TRUE(transmit.DeliverMsg("T", "x"));
    EXPECT_EQ(lCalls, c.lSecond);
    lCalls.clear();
    EXPECT_FALSE(transmit.DeliverMsg("V", "x"));
    EXPECT_TRUE(lCalls.empty());
    for (NamedHandler* p : {&a, &b, &d}) transmit.UnRegisterProtocolHandler("T", p);
    transmit.UnRegisterProtocolHandler("U", &other);
    EXPECT_EQ(transmit.RegisteredCount(), 0u);
  }
}

// --- calling back in from inside a callback --------------------------------------

class SelfUnregisteringHandler : public IProtocolHandler {
 public:
  explicit SelfUnregisteringHandler(hostsvc::CMsgTransmit& transmit) : m_transmit(transmit) {}
  void handler(const std::string&) override {
    m_bUnregistered = m_transmit.UnRegisterProtocolHandler("T", this);
  }
  bool m_bUnregistered = false;

 private:
  hostsvc::CMsgTransmit& m_transmit;
};

// Each call below would wait for the callback it is made from. It returns,
// does what it can without that wait, and says so in the log.
TEST(CallBackIn, ReturnsAndSaysSo) {
  struct Case {
    const char* pszName;
    std::function<void()> run;  // makes the call from inside a callback, checks the outcome
    const char* pszLog;
  };
  const Case cases[] = {
      {"SetListener inside a listener",
       [] {
         hostsvc::CMsgTransmit transmit;
         transmit.SetListener([&](const hostsvc::SentMsg&) {
           transmit.SetListener([](const hostsvc::SentMsg&) { return false; });
           return true;
         });
         EXPECT_TRUE(transmit.TransmitMsg("T", "", "", 0, 0));
         EXPECT_FALSE(transmit.TransmitMsg("T", "", "", 0, 0));  // the new listener answers
         transmit.SetListener(nullptr);
       },
       "CMsgTransmit::SetListener inside a listener: returns while that call runs"},
      {"UnRegisterProtocolHandler inside a delivery to that handler",
       [] {
         hostsvc::CMsgTransmit transmit;
         SelfUnregisteringHandler handler(transmit);
         ASSERT_TRUE(transmit.RegisterProtocolHandler("T", &handler));
         EXPECT_TRUE(transmit.DeliverMsg("T", "x"));
         EXPECT_TRUE(handler.m_bUnregistered);
         EXPECT_EQ(transmit.RegisteredCount(), 0u);
         EXPECT_FALSE(transmit.DeliverMsg("T", "x"));
       },
       "CMsgTransmit::UnRegisterProtocolHandler inside a delivery to that handler: returns "
       "while that delivery runs"},
      {"SetSysIntf inside a query",
       [] {
         BodyFace face([] { Monitor().SetSysIntf(nullptr); });
         Monitor().SetSysIntf(&face);
         EXPECT_TRUE(Monitor().Query([](CSysIntf& f) { f.GetCurrThreadId(); }));
         EXPECT_FALSE(Monitor().Query([](CSysIntf&) {}));  // withdrawn
       },
       "CMonitor::SetSysIntf inside a query: returns while that query runs"},
      {"SetSleepRatioListener inside the sleep-ratio listener",
       [] {
         std::vector<unsigned int> lSeen;
         hostsvc::SetSleepRatioListener([&](unsigned int nRatio) {
           lSeen.push_back(nRatio);
           if (lSeen.size() == 1) hostsvc::SetSleepRatioListener(nullptr);
         });
         qel::CThreadUtil::SetSleepRatio(2);
         qel::CThreadUtil::SetSleepRatio(4);  // still heard: the removal was refused
         hostsvc::SetSleepRatioListener(nullptr);
         EXPECT_EQ(lSeen, (std::vector<unsigned int>{2, 4}));
         qel::CThreadUtil::SetSleepRatio(1);
       },
       "SetSleepRatioListener inside the sleep-ratio listener: refused"},
      {"SetSleepRatio inside the sleep-ratio listener",
       [] {
         std::vector<unsigned int> lSeen;
         hostsvc::SetSleepRatioListener([&](unsigned int nRatio) {
           lSeen.push_back(nRatio);
           qel::CThreadUtil::SetSleepRatio(nRatio + 1);
         });
         qel::CThreadUtil::SetSleepRatio(4);
         hostsvc::SetSleepRatioListener(nullptr);
         EXPECT_EQ(hostsvc::SleepRatio(), 5u);
         EXPECT_EQ(lSeen, (std::vector<unsigned int>{4}));
         qel::CThreadUtil::SetSleepRatio(1);
       },
       "SetSleepRatio inside the sleep-ratio listener: not told to it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    testhost::LogCapture log;
    c.run();
    EXPECT_EQ(log.Count(c.pszLog), 1);
    EXPECT_EQ(log.Records().size(), 1u);
  }
}

}  // namespace
