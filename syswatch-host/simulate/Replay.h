// The throttled thread's demand for `simulate --replay`, read from a CSV
// file: a trace of `run --trace` (its elapsed_s and throttled_demand columns,
// the demand in hundredths of a percent) or rows of SECONDS,PERCENT with an
// optional header line. A trace row describes the second that ends at its
// elapsed_s (from the row before, or from 0): its demand holds over that
// second. A plain row's demand holds from its second until the next row's;
// the first plain row's demand also holds before it, the last one's after it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace swhost {

struct DemandStep {
  uint64_t nFromUs;    // virtual microseconds since the start
  unsigned int nLoad;  // the module's unit: hundredths of a percent of one CPU
};

struct ReplayInput {
  std::vector<DemandStep> vecSteps;  // not empty, nFromUs increasing
  uint64_t nEndUs = 0;               // the last row's second
  // A trace's: the SysWatch thread's CPU time in one of its busy passes (the
  // median of the passes that cost more than a quarter of the costliest), in
  // milliseconds, from its passes and syswatch_cpu_ms columns.
  std::optional<double> dBusyPassMs;
  // How much longer than its 5 s of sleeps a busy pass of the trace lasted,
  // in milliseconds, from the rows where passes ended; only when that is
  // clearly more than its CPU time (on a loaded machine the reads wait too).
  std::optional<double> dBusyPassLongerMs;
  // Why a trace tells no such cost; empty when it does, or for a plain CSV.
  std::string strNoPassCost;
};

// Reads strPath (seconds in increasing order, at most dMaxSeconds). False,
// with a reason that names the file and the line, when it cannot be read or
// is not such a CSV.
bool ReadReplay(const std::string& strPath, double dMaxSeconds, ReplayInput& replay,
                std::string& strReason);

}  // namespace swhost
