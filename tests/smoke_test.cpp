#include <gtest/gtest.h>

#include "module/ModuleSysWatch.h"
#include "syswatch/SysWatchPriv.h"
#include "tests/testhost/Capture.h"
#include "tests/testhost/Peer.h"
#include "simhost/SimHost.h"

TEST(Smoke, BusyPassesFillTheTable) {
  simhost::SimHost host;
  testhost::SentCapture sent;
  host.SetProcessLoad(5000);
  host.SetThread(100);
  host.SetThreadLoad(100, 5000);
  host.SetThread(101);
  simhost::PassGate gate(host);
  IModuleBase* pModule = GetModuleBase();
  ASSERT_TRUE(pModule->StartWork());
  gate.WaitForPause(1);
  CModuleSysWatchPriv& w = *CSingleton<CModuleSysWatch>::m_pInstance->m_pPriv;
  auto& table = SysWatchPrivPeer::TableOf(w);
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[100].m_nTotLoad, 5000u);
  EXPECT_EQ(table[101].m_nTotLoad, 0u);
  gate.Open();
  GetMsgTransmitInstance()->DeliverMsg("T_MSG_SYS_INFO", R"({"op":"thread_info"})");
  ASSERT_TRUE(pModule->StopWork());
  RemoveModule();
  ASSERT_EQ(sent.Sent().size(), 1u);
  printf("%s\n", sent.Sent()[0].strBody.c_str());
}
