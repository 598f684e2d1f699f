// The question of a host that holds the process's monitor and throttle
// (libqelhost's, or its own of the same names): the module's face through
// CSingleton<CMonitor>::m_pInstance, the throttled thread's id from
// qel::CThreadUtil::GetSleepThreadPid. Inline, so that only a host that asks
// this way binds those symbols.
#pragma once

#include "host/Monitor.h"
#include "host/QelUtil.h"
#include "reading/Table.h"

namespace swread {

inline bool AskMonitor(TableAnswer& answer) {
  CMonitor* pMonitor = CSingleton<CMonitor>::m_pInstance;
  if (pMonitor == nullptr) return false;
  qel::CThreadUtil::GetSleepThreadPid(answer.nThrottledTid);
  return pMonitor->Query([&answer](CSysIntf& face) { ReadTable(face, answer); });
}

}  // namespace swread
