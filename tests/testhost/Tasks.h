// This process's threads as the kernel lists them, and waiting for what
// another thread brings about.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace testhost {

// Threads of this process whose kernel name (comm) is strName; -1 when the
// task directory cannot be read.
inline int CountThreadsNamed(const std::string& strName) {
  DIR* pDir = opendir("/proc/self/task");
  if (!pDir) return -1;
  int n = 0;
  while (dirent* pEntry = readdir(pDir)) {
    if (pEntry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + pEntry->d_name + "/comm");
    std::string strComm;
    n += std::getline(comm, strComm) && strComm == strName;
  }
  closedir(pDir);
  return n;
}

// The ids that the kernel lists in this process's task directory, ascending.
inline std::vector<long> TaskIds() {
  std::vector<long> lTids;
  DIR* pDir = opendir("/proc/self/task");
  while (dirent* pEntry = pDir ? readdir(pDir) : nullptr)
    if (pEntry->d_name[0] != '.') lTids.push_back(strtol(pEntry->d_name, nullptr, 10));
  if (pDir) closedir(pDir);
  std::sort(lTids.begin(), lTids.end());
  return lTids;
}

// Polls until pred holds, sleeping between looks from 100 us up to 50 ms,
// so that the wait leaves the processor to what it waits for. False when
// pred has not held within 20 s, so that a hang shows as a failure.
template <class Pred>
bool WaitUntil(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::chrono::microseconds pause(100);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace testhost
