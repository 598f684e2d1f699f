// This process's threads as the kernel shows them: the CPU time they used
// (their names: swread::ThreadName), and the process's own CPU time from times().
#pragma once

#include <string>

namespace swhost {

// utime + stime of the thread (its stat file), in clock ticks. False when it cannot be read
// (the thread has ended).
bool ThreadCpuTicks(long nTid, unsigned long long& nTicks);

// The thread's CPU time in nanoseconds, as hostsvc::ThreadCpuNs reads it.
// False when the thread has ended.
bool ThreadCpuNs(long nTid, unsigned long long& nNs);

// The id of the first thread named strName; 0 when there is none.
long FindThread(const std::string& strName);

struct ProcessTimes {
  unsigned long long nRealTicks;  // since an arbitrary point in the past
  unsigned long long nCpuTicks;   // user + system, all threads
};
ProcessTimes ReadProcessTimes();

// A usage in the module's unit (hundredths of a percent of one CPU): CPU
// ticks used over real ticks elapsed; 0 when no time elapsed.
unsigned int UsageOf(unsigned long long nCpuTicks, unsigned long long nRealTicks);

}  // namespace swhost
