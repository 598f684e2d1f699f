// Runs of a simulation, each in a process of its own: the module is one
// instance per process, and the simulated host is process-wide. Each is a
// program started afresh (this one, told which run to make), never a fork of
// a process with threads; as many run at a time as asked. A run hands back
// what it writes on standard output and error; it takes the stop signals as
// by default, and it ends when its caller does.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace swhost {

// Runs, for each of vecRuns, the program fnCommand(nRun) names (its path
// first, then its arguments), as many at a time as nJobs. What each wrote
// on standard output and error into vecResults, in vecRuns' order; false,
// with the reason ("run 7: ..."), when a program could not be started or
// ended otherwise than with status 0 (its last line written is the reason
// then), the others then ended.
bool RunInProcesses(const std::vector<unsigned long>& vecRuns, unsigned long nJobs,
                    const std::function<std::vector<std::string>(unsigned long nRun)>& fnCommand,
                    std::vector<std::string>& vecResults, std::string& strReason);

// The cores this process may run on (at least 1).
unsigned long UsableCores();

}  // namespace swhost
