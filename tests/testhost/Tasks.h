// This process's threads as the kernel lists them, a thread parked for a
// test to find, and waiting for what another thread brings about.
#pragma once

#include <dirent.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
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

// Whether the kernel lists thread nTid in this process's task directory.
inline bool TaskExists(long nTid) {
  return access(("/proc/self/task/" + std::to_string(nTid)).c_str(), F_OK) == 0;
}

// A thread that names itself (when given a name), tells its id and waits
// until it is ended.
class ParkedThread {
 public:
  explicit ParkedThread(const char* pszName = nullptr) {
    m_thread = std::thread([this, pszName] {
      if (pszName) pthread_setname_np(pthread_self(), pszName);
      std::unique_lock<std::mutex> lock(m_mutex);
      m_nTid = static_cast<long>(syscall(SYS_gettid));
      m_cv.notify_all();
      m_cv.wait(lock, [this] { return m_bEnd; });
    });
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [this] { return m_nTid != 0; });
  }
  ~ParkedThread() { End(); }

  long Tid() const { return m_nTid; }

  // Returns once the kernel has removed the thread's task, which follows
  // the join shortly.
  void End() {
    if (!m_thread.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_bEnd = true;
    }
    m_cv.notify_all();
    m_thread.join();
    while (TaskExists(m_nTid)) std::this_thread::yield();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  long m_nTid = 0;
  bool m_bEnd = false;
  std::thread m_thread;
};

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
