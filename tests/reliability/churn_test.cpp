// Lifecycle churn: the built module loaded, started, used, stopped, removed
// and unloaded (truly: dlclose leaves nothing of it) 200 times, mixed with
// the sequences outside the documented order that the module sets right.
// Under AddressSanitizer every leak or stray access of a cycle shows.
//
// The loaded module runs on the simulated host: this executable exports the
// test host's times() and directory interposers, and the module binds them
// from here before libc, so a pass takes microseconds instead of seconds.
#include <dlfcn.h>

#include <cstdio>
#include <vector>

#include <gtest/gtest.h>

#include "host/Monitor.h"
#include "module/ModuleBase.h"
#include "simhost/SimHost.h"
#include "tests/reliability/ReportCheck.h"
#include "tests/testhost/Capture.h"
#include "tests/testhost/Tasks.h"

namespace {

constexpr int kCycles = 200;
const std::vector<long> kScriptTids = {7001, 7002, 7003};

enum class Sequence { kInOrder, kRestart, kRemoveWithoutStop, kStopTwice };

Sequence SequenceOf(int nCycle) { return static_cast<Sequence>(nCycle % 4); }

class ChurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_host.SetProcessLoad(5000);
    for (long nTid : kScriptTids) {
      m_host.SetThread(nTid);
      m_host.SetThreadLoad(nTid, static_cast<unsigned int>(nTid - 7000) * 1000);
    }
  }

  // A query and a request, both answered from the scripted threads: proof
  // that the loaded module samples the simulated host.
  void ExpectScriptedAnswers() {
    std::list<CSysThreadsCpuUsage> lUsage;
    ASSERT_TRUE(CSingleton<CMonitor>::m_pInstance->Query(
        [&](CSysIntf& face) { face.GetThreadsCpuUsage(lUsage); }));
    std::vector<long> lTids;
    for (const CSysThreadsCpuUsage& r : lUsage) lTids.push_back(r.m_nTid);
    EXPECT_EQ(lTids, kScriptTids);

    m_sent.Clear();
    ASSERT_TRUE(
        hostsvc::DefaultMsgTransmit().DeliverMsg("T_MSG_SYS_INFO", R"({"op":"thread_info"})"));
    std::vector<hostsvc::SentMsg> lSent = m_sent.Sent();
    ASSERT_EQ(lSent.size(), 1u);
    EXPECT_EQ(reliability::CheckReport(lSent[0].strBody, lTids), "");
    EXPECT_EQ(lTids, kScriptTids);
  }

  void Cycle(Sequence seq) {
    void* pLib = dlopen(SYSWATCH_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(pLib, nullptr) << dlerror();
    auto pGet = reinterpret_cast<GetModuleBaseFn>(dlsym(pLib, "GetModuleBase"));
    auto pRemove = reinterpret_cast<RemoveModuleFn>(dlsym(pLib, "RemoveModule"));
    ASSERT_TRUE(pGet && pRemove);
    IModuleBase* pModule = pGet();
    ASSERT_EQ(pGet(), pModule);
    // Outlives the loop: the loop may still be leaving its pause.
    simhost::PassGate gate(m_host);
    ASSERT_TRUE(pModule->StartWork());
    gate.WaitForPause(1);
    ExpectScriptedAnswers();
    EXPECT_EQ(testhost::CountThreadsNamed("SysWatch"), 1);
    gate.Open();  // the loop runs freely from here on
    if (seq == Sequence::kRestart) {
      ASSERT_TRUE(pModule->StartWork());
      ExpectScriptedAnswers();
      EXPECT_TRUE(testhost::WaitUntil([] { return testhost::CountThreadsNamed("SysWatch") == 1; }));
    }
    if (seq != Sequence::kRemoveWithoutStop) {
      EXPECT_TRUE(pModule->StopWork());
    }
    if (seq == Sequence::kStopTwice) {
      EXPECT_TRUE(pModule->StopWork());
    }
    pRemove();
    EXPECT_EQ(hostsvc::DefaultMsgTransmit().RegisteredCount(), 0u);
    EXPECT_FALSE(CSingleton<CMonitor>::m_pInstance->Query([](CSysIntf&) {}));
    EXPECT_EQ(dlclose(pLib), 0);
    // Unloaded: nothing keeps the module (it has no STB_GNU_UNIQUE symbol, which
    // would), so the next cycle loads it afresh and binds the host's monitor again.
    void* pStill = dlopen(SYSWATCH_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(pStill, nullptr) << "dlclose left the module loaded";
    if (pStill) dlclose(pStill);
    // The kernel may list a joined thread for a moment longer.
    EXPECT_TRUE(testhost::WaitUntil([] { return testhost::CountThreadsNamed("SysWatch") == 0; }));
  }

  simhost::SimHost m_host;
  testhost::SentCapture m_sent;
  testhost::LogCapture m_log;
};

TEST_F(ChurnTest, LoadStartUseStopUnload200Times) {
  int nCycles = 0;
  for (; nCycles < kCycles; ++nCycles) {
    Cycle(SequenceOf(nCycles));
    if (HasFatalFailure()) break;
  }
  EXPECT_EQ(nCycles, kCycles);
  EXPECT_EQ(m_log.Records().size(), 0u);
  printf("FIGURE: churn cycles=%d (in order, restart, remove without stop, stop twice)\n", nCycles);
}

}  // namespace
