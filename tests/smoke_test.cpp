/*
 * Runs the whole module on a simulated host with one loaded thread and one idle one, and follows
 * the load from the table entries to the text of the report. The gate holds the loop after its
 * first pass while the table is read and the request delivered, then opens so that the module can
 * stop.
 */
#include <gtest/gtest.h>

#include <vector>

#include "module/ModuleSysWatch.h"
#include "simhost/SimHost.h"
#include "syswatch/SysWatchPriv.h"
#include "tests/testhost/Capture.h"
#include "tests/testhost/Peer.h"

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
  // operator[] would add a zeroed entry for a missing thread, so the size is asserted first.
  EXPECT_EQ(table[100].m_nTotLoad, 5000u);
  EXPECT_EQ(table[101].m_nTotLoad, 0u);
  // While the loop stands at its pause the report shows exactly one pass.
  GetMsgTransmitInstance()->DeliverMsg("T_MSG_SYS_INFO", R"({"op":"thread_info"})");
  // The loop must run again to see its stop flag.
  gate.Open();
  ASSERT_TRUE(pModule->StopWork());
  RemoveModule();
  const std::vector<hostsvc::SentMsg> lSent = sent.Sent();
  ASSERT_EQ(lSent.size(), 1u);
  EXPECT_EQ(lSent[0].strType, "T_MSG_SYS_INFO_RSP");
  EXPECT_EQ(lSent[0].strDest, "");
  EXPECT_EQ(lSent[0].nPriority, 2);
  EXPECT_EQ(lSent[0].nFlags, 0);
  EXPECT_EQ(
      lSent[0].strBody,
      R"({"op":"thread_info","payload":[)"
      R"({"thread_name":"","pid":"100","hit_cnt":1,"stat_cnt":1,"tot_load":5000,"avg_laod":5000},)"
      R"({"thread_name":"","pid":"101","hit_cnt":0,"stat_cnt":1,"tot_load":0,"avg_laod":0}]})");
}
