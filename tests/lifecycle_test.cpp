// The lifecycle of the facade and its worker: call sequences with the results
// and states they must give, a start whose registration is refused, and stop
// requests that arrive during a pass.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/Monitor.h"
#include "hostsvc/MsgTransmit.h"
#include "module/ModuleSysWatch.h"
#include "simhost/SimHost.h"
#include "sysinfo/SysInfoHandler.h"
#include "syswatch/SysWatchPriv.h"
#include "tests/testhost/Capture.h"
#include "tests/testhost/CountingTransmit.h"
#include "tests/testhost/Peer.h"
#include "tests/testhost/Tasks.h"

namespace {

enum class Op { kGet, kStart, kIsWork, kStop, kRemove };

const char* OpName(Op op) {
  switch (op) {
    case Op::kGet: return "GetModuleBase";
    case Op::kStart: return "StartWork";
    case Op::kIsWork: return "IsWork";
    case Op::kStop: return "StopWork";
    case Op::kRemove: return "RemoveModule";
  }
  return "?";
}

// kNone for the entry points, which return no bool.
enum Result { kNone = -1, kFalse = 0, kTrue = 1 };

Result ToResult(bool b) { return b ? kTrue : kFalse; }

struct State {
  bool bFacade;        // m_pInstance set
  int nRef;            // m_nRef
  bool bWorker;        // m_pPriv set
  bool bIsWork;        // IsWork(), when there is a facade
  bool bThread;        // the "SysWatch" thread runs
  bool bFace;          // the monitor holds the worker's face
  bool bHandler;       // the worker holds a handler object
  size_t nRegistered;  // handlers registered with the transmitter in use
};

const State kAbsent{false, 0, false, false, false, false, false, 0};
const State kCreated{true, 1, false, false, false, false, false, 0};
const State kStarted{true, 1, true, true, true, true, true, 1};
const State kStopped{true, 1, true, true, false, false, false, 0};
const State kRefused{true, 1, true, true, true, true, true, 0};

CModuleSysWatch* Facade() { return CSingleton<CModuleSysWatch>::m_pInstance; }
IModuleBase* Module() { return Facade(); }
CModuleSysWatchPriv* Worker() { return Facade() ? Facade()->m_pPriv : nullptr; }

// The face the monitor holds now, or null.
CSysIntf* Face() {
  CSysIntf* pFace = nullptr;
  CSingleton<CMonitor>::m_pInstance->Query([&](CSysIntf& face) { pFace = &face; });
  return pFace;
}

size_t RegisteredCount() {
  return dynamic_cast<hostsvc::CMsgTransmit&>(*GetMsgTransmitInstance()).RegisteredCount();
}

// Drives the module on the simulated host. After each StartWork that leaves a
// thread running, the loop is held at its first pause, so every state is
// looked at while the loop stands still.
class Lifecycle : public ::testing::Test {
 protected:
  explicit Lifecycle(unsigned long nPauseMs = 1000) : m_gate(m_host, nPauseMs) {}

  void TearDown() override {
    if (Facade()) Do(Op::kRemove);
  }

  Result Do(Op op) {
    CModuleSysWatchPriv* pWorker = Worker();
    const bool bEndsPass = (op == Op::kStart || op == Op::kStop || op == Op::kRemove) && pWorker &&
                           pWorker->IsThreadRunning();
    const unsigned long nPauses = m_gate.Pauses();
    const Result result = bEndsPass ? CallEndingPass(op) : Call(op);
    if (op == Op::kStart && Worker() && Worker()->IsThreadRunning())
      m_gate.WaitForPause(nPauses + 1);
    return result;
  }

  static void ExpectState(const State& want) {
    EXPECT_EQ(Facade() != nullptr, want.bFacade);
    EXPECT_EQ(CSingleton<CModuleSysWatch>::m_nRef, want.nRef);
    CModuleSysWatchPriv* pWorker = Worker();
    EXPECT_EQ(pWorker != nullptr, want.bWorker);
    if (Facade()) {
      EXPECT_EQ(Module()->IsWork(), want.bIsWork);
    }
    if (pWorker) {
      EXPECT_EQ(pWorker->IsThreadRunning(), want.bThread);
      EXPECT_EQ(SysWatchPrivPeer::Handler(*pWorker) != nullptr, want.bHandler);
    }
    // A joined thread may linger in the task list for a moment.
    const int nThreads = want.bThread ? 1 : 0;
    EXPECT_TRUE(
        testhost::WaitUntil([&] { return testhost::CountThreadsNamed("SysWatch") == nThreads; }));
    EXPECT_EQ(Face(), want.bFace ? static_cast<CSysIntf*>(pWorker) : nullptr);
    EXPECT_EQ(RegisteredCount(), want.nRegistered);
  }

  simhost::SimHost m_host;
  simhost::PassGate m_gate;

 private:
  static Result Call(Op op) {
    switch (op) {
      case Op::kGet: {
        CModuleSysWatch* pBefore = Facade();
        IModuleBase* pModule = GetModuleBase();
        EXPECT_EQ(pModule, Module());
        if (pBefore) {
          EXPECT_EQ(pModule, static_cast<IModuleBase*>(pBefore));
        }
        return kNone;
      }
      case Op::kStart: return ToResult(Module()->StartWork());
      case Op::kIsWork: return ToResult(Module()->IsWork());
      case Op::kStop: return ToResult(Module()->StopWork());
      case Op::kRemove: RemoveModule(); return kNone;
    }
    return kNone;
  }

  // A call that has to end the held pass runs on its own thread. The loop
  // goes on only once the call has withdrawn the face, and so set the stop
  // flag; until the loop goes on, the call must not return.
  Result CallEndingPass(Op op) {
    std::atomic<bool> bReturned{false};
    Result result = kNone;
    std::thread caller([&] {
      result = Call(op);
      bReturned = true;
    });
    EXPECT_TRUE(testhost::WaitUntil([] { return Face() == nullptr; }))
        << OpName(op) << " did not withdraw the face";
    EXPECT_FALSE(bReturned.load()) << OpName(op) << " returned before the pass ended";
    m_gate.Release();
    caller.join();
    return result;
  }
};

struct Step {
  Op op;
  Result result;
  State state;
};

struct Sequence {
  const char* pszName;
  std::vector<Step> lSteps;
};

const Sequence kSequences[] = {
    {"RemoveWithoutFacade",
     {{Op::kRemove, kNone, kAbsent},
      {Op::kGet, kNone, kCreated},
      {Op::kRemove, kNone, kAbsent},
      {Op::kRemove, kNone, kAbsent}}},
    {"StopAndIsWorkBeforeStart",
     {{Op::kGet, kNone, kCreated},
      {Op::kStop, kFalse, kCreated},
      {Op::kIsWork, kFalse, kCreated},
      {Op::kRemove, kNone, kAbsent}}},
    {"TwoGetsOneFacade",
     {{Op::kGet, kNone, kCreated},
      {Op::kGet, kNone, kCreated},
      {Op::kRemove, kNone, kAbsent},
      {Op::kRemove, kNone, kAbsent}}},
    {"GetAfterRemoveIsFresh",
     {{Op::kGet, kNone, kCreated},
      {Op::kStart, kTrue, kStarted},
      {Op::kStop, kTrue, kStopped},
      {Op::kRemove, kNone, kAbsent},
      {Op::kGet, kNone, kCreated},
      {Op::kIsWork, kFalse, kCreated},
      {Op::kRemove, kNone, kAbsent}}},
    {"StopTwiceIsWorkStaysTrue",
     {{Op::kGet, kNone, kCreated},
      {Op::kStart, kTrue, kStarted},
      {Op::kGet, kNone, kStarted},
      {Op::kIsWork, kTrue, kStarted},
      {Op::kStop, kTrue, kStopped},
      {Op::kStop, kTrue, kStopped},
      {Op::kIsWork, kTrue, kStopped},
      {Op::kRemove, kNone, kAbsent}}},
    // Outside the documented order: RemoveModule stops a running worker first; StartWork
    // replaces an existing worker, running or stopped.
    {"RemoveWithoutStop",
     {{Op::kGet, kNone, kCreated}, {Op::kStart, kTrue, kStarted}, {Op::kRemove, kNone, kAbsent}}},
    {"StartWhileRunning",
     {{Op::kGet, kNone, kCreated},
      {Op::kStart, kTrue, kStarted},
      {Op::kStart, kTrue, kStarted},
      {Op::kStop, kTrue, kStopped},
      {Op::kRemove, kNone, kAbsent}}},
    {"StartWhileRunningThenRemove",
     {{Op::kGet, kNone, kCreated},
      {Op::kStart, kTrue, kStarted},
      {Op::kStart, kTrue, kStarted},
      {Op::kRemove, kNone, kAbsent}}},
    {"StartStopStartStop",
     {{Op::kGet, kNone, kCreated},
      {Op::kStart, kTrue, kStarted},
      {Op::kStop, kTrue, kStopped},
      {Op::kStart, kTrue, kStarted},
      {Op::kStop, kTrue, kStopped},
      {Op::kRemove, kNone, kAbsent}}},
};

void PrintTo(const Sequence& sequence, std::ostream* pOut) { *pOut << sequence.pszName; }

class LifecycleTable : public Lifecycle, public ::testing::WithParamInterface<Sequence> {};

TEST_P(LifecycleTable, GivesTheResultsAndStates) {
  const std::vector<Step>& lSteps = GetParam().lSteps;
  for (size_t i = 0; i < lSteps.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "step " << i + 1 << ": " << OpName(lSteps[i].op));
    EXPECT_EQ(Do(lSteps[i].op), lSteps[i].result);
    ExpectState(lSteps[i].state);
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Sequences, LifecycleTable, ::testing::ValuesIn(kSequences),
                         [](const auto& info) { return std::string(info.param.pszName); });

TEST_F(Lifecycle, RefusedRegistrationKeepsLoopAndFaceUntilStop) {
  testhost::CountingTransmit transmit;
  transmit.Refuse();
  testhost::LogCapture log;
  Do(Op::kGet);
  EXPECT_EQ(Do(Op::kStart), kFalse);
  ExpectState(kRefused);
  CModuleSysWatchPriv& worker = *Worker();
  IProtocolHandler* pHandler = SysWatchPrivPeer::Handler(worker);
  const std::vector<testhost::CountingTransmit::Request> lAsked{{"T_MSG_SYS_INFO", pHandler}};
  EXPECT_EQ(transmit.RegisterCalls(), lAsked);

  m_gate.Step();
  EXPECT_EQ(SysWatchPrivPeer::Tick(worker), 2);
  EXPECT_EQ(Face(), static_cast<CSysIntf*>(&worker));

  ASSERT_EQ(log.Count("RegisterMsgHandler failed"), 1);
  for (const hostsvc::LogRecord& record : log.Records()) {
    if (record.strText == "RegisterMsgHandler failed") {
      EXPECT_EQ(record.eLevel, 2);
    }
  }

  EXPECT_EQ(Do(Op::kStop), kTrue);
  ExpectState(kStopped);
  EXPECT_EQ(transmit.UnRegisterCalls(), lAsked);
  EXPECT_EQ(hostsvc::DefaultMsgTransmit().RegisteredCount(), 0u);
  Do(Op::kRemove);
  ExpectState(kAbsent);
  EXPECT_EQ(log.Count("RegisterMsgHandler failed"), 1);
}

// A pass sleeps 2000 ms sampling the process, on a busy process another
// 2000 ms sampling its threads, then 1000 ms to end the pass.
struct StopCase {
  const char* pszName;
  bool bBusy;
  unsigned long nPauseMs;      // the sleep the loop is held in
  unsigned long nPause;        // which of those sleeps, counted from the start
  unsigned long nSleepsAfter;  // sleeps left in the pass once let go
};

const StopCase kStopCases[] = {
    {"InCalmProcessSampling", false, 2000, 1, 1},
    {"InBusyThreadSampling", true, 2000, 2, 1},
    {"InEndOfPassSleep", false, 1000, 1, 0},
    {"InSecondEndOfPassSleep", false, 1000, 2, 0},
};

void PrintTo(const StopCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class StopDuringPass : public Lifecycle, public ::testing::WithParamInterface<StopCase> {
 protected:
  StopDuringPass() : Lifecycle(GetParam().nPauseMs) {}
};

TEST_P(StopDuringPass, ReturnsWhenThePassEndsAndNoPassFollows) {
  const StopCase& c = GetParam();
  if (c.bBusy) {
    m_host.SetProcessLoad(5000);
    m_host.SetThread(100);
    m_host.SetThreadLoad(100, 5000);
  }
  Do(Op::kGet);
  ASSERT_EQ(Do(Op::kStart), kTrue);
  m_gate.Steps(c.nPause - 1);
  CModuleSysWatchPriv& worker = *Worker();
  const int nTick = SysWatchPrivPeer::Tick(worker);
  const unsigned long nSleeps = m_host.SleepCount();

  EXPECT_EQ(Do(Op::kStop), kTrue);
  EXPECT_EQ(SysWatchPrivPeer::Tick(worker), nTick);
  EXPECT_EQ(m_host.SleepCount(), nSleeps + c.nSleepsAfter);
  if (c.bBusy) {
    EXPECT_EQ(SysWatchPrivPeer::TableOf(worker).size(), 1u);
  }
  ExpectState(kStopped);
}

INSTANTIATE_TEST_SUITE_P(Cases, StopDuringPass, ::testing::ValuesIn(kStopCases),
                         [](const auto& info) { return std::string(info.param.pszName); });

// StopWork from inside a callback that the module's own face or handler is
// running: the host services cannot wait for that call, so they withdraw
// the face or handler, wait for the calls on other threads only, and log the
// one they left running. The stop completes.
TEST(StopInsideCallback, StopsAndSaysWhatStillRuns) {
  struct Case {
    const char* pszName;
    std::function<void(std::function<void()> stop)> callInto;  // runs stop inside the callback
    const char* pszLog;
  };
  const Case cases[] = {
      {"the listener receiving the report",
       [](std::function<void()> stop) {
         hostsvc::DefaultMsgTransmit().SetListener([&](const hostsvc::SentMsg&) {
           stop();
           return true;
         });
         EXPECT_TRUE(
             GetMsgTransmitInstance()->DeliverMsg("T_MSG_SYS_INFO", R"({"op":"thread_info"})"));
         hostsvc::DefaultMsgTransmit().SetListener(nullptr);
       },
       "CMsgTransmit::UnRegisterProtocolHandler inside a delivery to that handler: returns "
       "while that delivery runs"},
      {"a monitor query",
       [](std::function<void()> stop) {
         EXPECT_TRUE(CSingleton<CMonitor>::m_pInstance->Query([&](CSysIntf&) { stop(); }));
       },
       "CMonitor::SetSysIntf inside a query: returns while that query runs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    simhost::SimHost host;
    testhost::LogCapture log;
    {
      simhost::PassGate gate(host);
      ASSERT_TRUE(GetModuleBase()->StartWork());
      gate.WaitForPause(1);
      gate.Open();  // the loop must reach its stop flag
      bool bStopped = false;
      c.callInto([&] { bStopped = Module()->StopWork(); });
      EXPECT_TRUE(bStopped);
    }
    EXPECT_FALSE(Worker()->IsThreadRunning());
    EXPECT_EQ(Face(), nullptr);
    EXPECT_EQ(RegisteredCount(), 0u);
    EXPECT_EQ(log.Count(c.pszLog), 1);
    RemoveModule();
  }
}

}  // namespace
