// A real host loads the built module with dlopen: the module reaches the
// host's own monitor and transmitter, runs its "SysWatch" thread, and leaves
// nothing of it behind once stopped.
//
// The loaded module runs on the simulated host: this executable exports the
// test host's times() and directory interposers, and the module binds them
// from here before libc, so its passes take microseconds instead of seconds.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "host/Monitor.h"
#include "hostsvc/MsgTransmit.h"
#include "module/ModuleBase.h"
#include "simhost/SimHost.h"
#include "tests/testhost/Tasks.h"

namespace {

using GetModuleBaseFn = IModuleBase* (*)();
using RemoveModuleFn = void (*)();

// Asks the host's monitor, from a thread of its own, for that thread's id:
// 0 when the monitor holds no face.
void ExpectFaceAnswersCaller() {
  std::thread caller([] {
    long nTid = 0;
    EXPECT_TRUE(CSingleton<CMonitor>::m_pInstance->Query(
        [&](CSysIntf& face) { nTid = face.GetCurrThreadId(); }));
    EXPECT_EQ(nTid, syscall(SYS_gettid));
  });
  caller.join();
}

bool FaceHeld() {
  return CSingleton<CMonitor>::m_pInstance->Query([](CSysIntf&) {});
}

int SysWatchThreads() { return testhost::CountThreadsNamed("SysWatch"); }

TEST(LoadedModule, UsesTheHostsServicesAndLeavesNothingBehind) {
  simhost::SimHost host;
  void* pLib = dlopen(SYSWATCH_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(pLib, nullptr) << dlerror();
  auto pGet = reinterpret_cast<GetModuleBaseFn>(dlsym(pLib, "GetModuleBase"));
  auto pRemove = reinterpret_cast<RemoveModuleFn>(dlsym(pLib, "RemoveModule"));
  ASSERT_NE(pGet, nullptr);
  ASSERT_NE(pRemove, nullptr);

  IModuleBase* pModule = pGet();
  ASSERT_NE(pModule, nullptr);
  EXPECT_FALSE(pModule->IsWork());
  // Outlives the loop: the loop may still be leaving its pause.
  simhost::PassGate gate(host);
  ASSERT_TRUE(pModule->StartWork());
  gate.WaitForPause(1);  // a whole pass, on the simulated clock
  ExpectFaceAnswersCaller();
  EXPECT_EQ(hostsvc::DefaultMsgTransmit().RegisteredCount(), 1u);
  EXPECT_EQ(SysWatchThreads(), 1);
  gate.Open();

  EXPECT_TRUE(pModule->StopWork());
  EXPECT_FALSE(FaceHeld());
  EXPECT_EQ(hostsvc::DefaultMsgTransmit().RegisteredCount(), 0u);
  // A joined thread may linger in the task list for a moment.
  EXPECT_TRUE(testhost::WaitUntil([] { return SysWatchThreads() == 0; }));
  EXPECT_TRUE(pModule->IsWork());

  pRemove();
  EXPECT_EQ(dlclose(pLib), 0) << dlerror();
}

}  // namespace
