// The host's own request for hot threads: "T_MSG_HOT_THREADS" with a JSON
// body {"op":"hot_threads"}, optionally "top" (1 to 10 threads, default 3)
// and "seconds" (1 to 10, default 1), answered with "T_MSG_HOT_THREADS_RSP":
// the module's thread report for the busiest threads of its table, each
// element with its CPU time over the sampling and its most counted stacks.
//
// The sampler's library registers the handler with the process's message
// transmitter as it loads, and withdraws it as it unloads: any host that
// links the sampler answers, the module is not asked to. The handler asks
// the module's table through the host's monitor, then samples with no lock
// held, on the delivering thread. A body that does not parse, or another
// "op", gets no answer.
#pragma once

#include <string>
#include <vector>

#include "hotthreads/Sampler.h"
#include "module/ProtocolHandler.h"
#include "module/SysIntf.h"

namespace hotthreads {

constexpr const char kHotThreadsType[] = "T_MSG_HOT_THREADS";
constexpr const char kHotThreadsReplyType[] = "T_MSG_HOT_THREADS_RSP";
// Stacks of each thread in the answer.
constexpr size_t kReportedStacks = 5;

class CHotThreadsHandler : public IProtocolHandler {
 public:
  void handler(const std::string& strBody) override;
};

// The answer's body for the module's records and the profiles of the same
// threads (by thread id), in the records' order.
std::string HotThreadsReport(const std::vector<CSysThreadsCpuUsage>& lRecords,
                             const std::vector<CThreadProfile>& lProfiles);

// The busiest of the module's records, at most nTop, the module's own thread
// and ended ones left out.
std::vector<CSysThreadsCpuUsage> BusiestRecords(const std::list<CSysThreadsCpuUsage>& lRecords,
                                                unsigned nTop);

}  // namespace hotthreads
