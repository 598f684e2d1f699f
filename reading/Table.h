// What a host reads of the module's thread table through the monitor, as
// plain values, in one vocabulary for every reader: syswatch-host's view,
// trace and outputs, and the exporter's series. Loads are in the module's
// unit, hundredths of a percent of one CPU (10000: one CPU fully busy).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "module/SysIntf.h"

namespace swread {

using Clock = std::chrono::steady_clock;

// The most entries the module's table holds: a thread first seen while it
// is full goes unwatched.
constexpr size_t kTableCap = 100;

// One entry of the module's thread table, as GetThreadsCpuUsage hands it
// out, with the thread's name as the host read it (any bytes).
struct ThreadRow {
  long nTid = 0;
  std::string strName;  // empty when the thread has ended
  unsigned int nStatCnt = 0;
  unsigned int nHitCnt = 0;  // IsThreadCpuOverLoad is true from the first hit on
  unsigned int nAvgLoad = 0;
};

// One answer of the module through the monitor.
struct TableAnswer {
  enum class Status {
    NoModule,  // the monitor has no face of the module
    Empty,     // no busiest thread: the table is empty or every average is 0
    Table,     // vecRows holds the table
  };
  Status eStatus = Status::NoModule;
  Clock::time_point at;  // when the answer came
  long nBusiestTid = 0;  // GetHighCpuUsageThread; 0: none
  unsigned int nBusiestAvg = 0;
  long nThrottledTid = 0;          // the host's throttled thread when asked; 0: none
  std::vector<ThreadRow> vecRows;  // ascending thread id; empty unless Table

  // The table is at its cap: new threads go unwatched.
  bool Full() const { return vecRows.size() >= kTableCap; }
  // The thread has an entry.
  bool Watches(long nTid) const;
  // The throttled thread has an entry: only then does the module regulate it.
  bool ThrottledWatched() const { return Watches(nThrottledTid); }
};

// Asks the module's face: the busiest thread and, only when it names one,
// the table (GetThreadsCpuUsage on an empty table would make the module
// sample the process for 2 s holding its lock, and fill the table: watching
// is not to change what the module does). No names, no time.
void ReadTable(CSysIntf& face, TableAnswer& answer);

// How a host asks the module: fills answer (ReadTable on the face, and the
// throttled thread's id) and returns true, or returns false while the
// module has no face (not started, stopped). Waits while the module holds
// its lock.
using Query = std::function<bool(TableAnswer& answer)>;

// The answer to one question, without names or time: its status NoModule
// when query returns false.
TableAnswer Ask(const Query& query);

// The name of a thread of this process, from /proc/self/task/TID/comm;
// empty when it cannot be read (the thread has ended).
std::string ThreadName(long nTid);

}  // namespace swread
