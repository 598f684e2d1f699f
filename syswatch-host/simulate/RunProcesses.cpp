/*
 * Starts one child program per run, at most nJobs at a time, and collects what each writes through
 * a pipe. RunInProcesses tops up the pool with Start, then AwaitOne polls the pipes until one
 * reaches its end; that child is reaped, judged by its exit status, and its text stored at its
 * run's place. A pipe ends only when its last write end is closed, so the parent must keep none
 * open. The first failure kills and reaps the children still running.
 */
#include "syswatch-host/simulate/RunProcesses.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "hostsvc/ErrnoText.h"
#include "syswatch-host/common/Spawn.h"

extern char** environ;

namespace swhost {

namespace {

// Neither the pid nor the descriptor is released by a destructor: whoever takes a Child out of the
// vector has to close nFd and reap nPid.
struct Child {
  pid_t nPid;
  int nFd;  // the read end of its standard output and error
  // Its place in vecRuns and vecResults, needed because children finish in any order.
  size_t nIndex;
  std::string strText;
};

// Starts argv with its standard output and error on a pipe, the stop
// signals and SIGPIPE as by default. Its pid and the pipe's read end, or
// false with the reason.
bool Start(const std::vector<std::string>& vecArgv, pid_t& nPid, int& nFd, std::string& strReason) {
  int aFds[2];
  // Close-on-exec keeps both ends out of other children: one that inherited this write end would
  // hold the pipe open after its own program ended.
  if (pipe2(aFds, O_CLOEXEC) != 0) {
    strReason = hostsvc::ErrnoText(errno);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // A descriptor made by dup2 lacks close-on-exec, so standard output and error survive the exec
  // while aFds closes.
  posix_spawn_file_actions_adddup2(&actions, aFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, aFds[1], STDERR_FILENO);
  posix_spawnattr_t attr;
  InitSpawnSignals(attr, {SIGINT, SIGTERM, SIGHUP, SIGPIPE});
  std::vector<char*> vecPointers;
  vecPointers.reserve(vecArgv.size() + 1);
  for (const std::string& strArg : vecArgv)
    vecPointers.push_back(const_cast<char*>(strArg.c_str()));
  vecPointers.push_back(nullptr);
  const int nError =
      posix_spawn(&nPid, vecArgv[0].c_str(), &actions, &attr, vecPointers.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // Closed whether or not the spawn worked: with this copy open, read would never report the end
  // and AwaitOne would wait for ever.
  close(aFds[1]);
  if (nError == 0) {
    nFd = aFds[0];
    return true;
  }
  close(aFds[0]);
  strReason = "cannot start " + vecArgv[0] + ": " + hostsvc::ErrnoText(nError);
  return false;
}

// The last line of strText, without the program's prefix.
std::string LastLine(const std::string& strText) {
  // With nothing but newlines the search gives npos, and npos + 1 wraps to 0, so the text becomes
  // empty. The same wrap below keeps a single line whole.
  std::string str = strText.substr(0, strText.find_last_not_of('\n') + 1);
  str = str.substr(str.find_last_of('\n') + 1);
  const std::string strPrefix = "syswatch-host: ";
  return str.compare(0, strPrefix.size(), strPrefix) == 0 ? str.substr(strPrefix.size()) : str;
}

// What a run's program ending with nStatus says, or empty when it succeeded.
std::string Failure(int nStatus, const std::string& strText) {
  if (WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) return std::string();
  if (WIFSIGNALED(nStatus)) return "ended by signal " + std::to_string(WTERMSIG(nStatus));
  const std::string strLast = LastLine(strText);
  return strLast.empty() ? "exit status " + std::to_string(WEXITSTATUS(nStatus)) : strLast;
}

void Reap(pid_t nPid, int* pnStatus) {
  while (waitpid(nPid, pnStatus, 0) < 0 && errno == EINTR) {
  }
}

void EndAll(std::vector<Child>& vecChildren) {
  for (Child& child : vecChildren) {
    // SIGKILL can be neither caught nor ignored, so the wait in Reap does not depend on the
    // child's cooperation.
    kill(child.nPid, SIGKILL);
    close(child.nFd);
    Reap(child.nPid, nullptr);
  }
  vecChildren.clear();
}

// Reads what the children write until one has closed its end; that one is
// taken from vecChildren into done. False with the reason on a fault.
bool AwaitOne(std::vector<Child>& vecChildren, Child& done, std::string& strReason) {
  std::vector<pollfd> vecFds;
  for (;;) {
    // Rebuilt each round, so that vecFds[i] belongs to vecChildren[i].
    vecFds.clear();
    for (const Child& child : vecChildren) vecFds.push_back({child.nFd, POLLIN, 0});
    if (poll(vecFds.data(), vecFds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      strReason = hostsvc::ErrnoText(errno);
      return false;
    }
    for (size_t i = 0; i < vecFds.size(); ++i) {
      // Any event counts, not just POLLIN: a closed write end can show as POLLHUP alone, and read
      // then returns 0.
      if (!vecFds[i].revents) continue;
      char szBuf[65536];
      const ssize_t n = read(vecFds[i].fd, szBuf, sizeof(szBuf));
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n > 0) {
        vecChildren[i].strText.append(szBuf, static_cast<size_t>(n));
        continue;
      }
      done = std::move(vecChildren[i]);
      // The erase shifts the later children, so the indexes no longer match and the function must
      // return here.
      vecChildren.erase(vecChildren.begin() + static_cast<std::ptrdiff_t>(i));
      close(done.nFd);
      return true;
    }
  }
}

}  // namespace

bool RunInProcesses(const std::vector<unsigned long>& vecRuns, unsigned long nJobs,
                    const std::function<std::vector<std::string>(unsigned long nRun)>& fnCommand,
                    std::vector<std::string>& vecResults, std::string& strReason) {
  vecResults.assign(vecRuns.size(), std::string());
  std::vector<Child> vecChildren;
  size_t nNext = 0;
  while (nNext < vecRuns.size() || !vecChildren.empty()) {
    // nJobs must be at least 1: with 0 nothing would start, and poll would wait on an empty list.
    while (nNext < vecRuns.size() && vecChildren.size() < nJobs) {
      Child child{-1, -1, nNext, std::string()};
      if (!Start(fnCommand(vecRuns[nNext]), child.nPid, child.nFd, strReason)) {
        strReason.insert(0, "run " + std::to_string(vecRuns[nNext]) + ": ");
        EndAll(vecChildren);
        return false;
      }
      vecChildren.push_back(std::move(child));
      ++nNext;
    }
    Child done{};
    if (!AwaitOne(vecChildren, done, strReason)) {
      EndAll(vecChildren);
      return false;
    }
    int nStatus = 0;
    // The pipe can end before the program has exited, so this may still wait a little.
    Reap(done.nPid, &nStatus);
    const std::string strFailure = Failure(nStatus, done.strText);
    if (!strFailure.empty()) {
      strReason = "run " + std::to_string(vecRuns[done.nIndex]) + ": " + strFailure;
      EndAll(vecChildren);
      return false;
    }
    vecResults[done.nIndex] = std::move(done.strText);
  }
  return true;
}

unsigned long UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  const int nCores = CPU_COUNT(&set);
  return nCores > 0 ? static_cast<unsigned long>(nCores) : 1;
}

}  // namespace swhost
