// The host's utility library, namespace qel. Modules are built against
// these declarations; the definitions live in the host process and bind to a
// module when it is loaded (a module names no library for them).
#pragma once

#include <pthread.h>

#include <string>
#include <vector>

#include "host/ThreadAnnotations.h"

namespace qel {

// A thread object: a subclass implements run(), which the new thread
// executes; its return ends the thread. Lifecycle calls come from one
// controlling thread.
class CThreadUtil {
 public:
  CThreadUtil();
  // Joins a thread that was started and not yet waited for.
  virtual ~CThreadUtil();
  virtual void run() = 0;

  // Starts a thread running run(). False when a thread is already running
  // or the system refuses a new one.
  bool startThread();
  // True from a successful startThread() until waitForThreadFinish().
  bool IsThreadRunning();
  // Blocks until run() has returned. False when no thread was running.
  bool waitForThreadFinish();

  // Names the calling thread (the kernel keeps the first 15 bytes).
  static void SetThreadName(const std::string& strName);
  // The throttle that the host applies to its throttled thread: that thread
  // works one slice, then sleeps ratio - 1 slices. Takes effect at once;
  // callable from any thread.
  static void SetSleepRatio(unsigned int nRatio);
  // Writes the kernel thread id of the throttled thread (0 when the host
  // runs none). Always true.
  static bool GetSleepThreadPid(long& nTid);

 private:
  CThreadUtil(const CThreadUtil&) = delete;
  CThreadUtil& operator=(const CThreadUtil&) = delete;
  static void* ThreadMain(void* pArg);

  pthread_t m_thread;
  bool m_bRunning;
};

// A non-recursive mutex: never lock it twice from one thread.
class SYSWATCH_CAPABILITY("mutex") CMutexUtil {
 public:
  CMutexUtil();
  ~CMutexUtil();
  void lock() SYSWATCH_ACQUIRE();
  void unlock() SYSWATCH_RELEASE();

 private:
  CMutexUtil(const CMutexUtil&) = delete;
  CMutexUtil& operator=(const CMutexUtil&) = delete;
  pthread_mutex_t m_mutex;
};

// Scoped lock: locks in the constructor, unlocks in the destructor.
class SYSWATCH_SCOPED_CAPABILITY CMutexLockUtil {
 public:
  explicit CMutexLockUtil(CMutexUtil* pMutex) SYSWATCH_ACQUIRE(pMutex);
  ~CMutexLockUtil() SYSWATCH_RELEASE();

 private:
  CMutexLockUtil(const CMutexLockUtil&) = delete;
  CMutexLockUtil& operator=(const CMutexLockUtil&) = delete;
  CMutexUtil* m_pMutex;
};

enum QelLogLevel {
  QEL_LOG_FATAL = 1,
  QEL_LOG_ERROR = 2,
  QEL_LOG_WARN = 3,
  QEL_LOG_INFO = 4,
  QEL_LOG_DEBUG = 5,
};

// The process's logger. It holds no state of its own: every instance writes
// to the host's one sink (standard error unless the host sets another). The
// module logs under its lock: a sink must not call back into the module.
class CLogMessage {
 public:
  static CLogMessage& GetInstance() {
    static CLogMessage s_instance;
    return s_instance;
  }
  // printf-style message from a source location, written whole at any length.
  void log(QelLogLevel eLevel, const char* pszFile, int nLine, const char* pszFormat, ...)
      __attribute__((format(printf, 5, 6)));
  void WriteLogMessage(const std::string& strText, QelLogLevel eLevel);
};

class CFileUtil {
 public:
  // Reads the file into lLines, one element per line in file order (the
  // line ends removed). Reads at most nLimit bytes. False when the file is
  // missing or unreadable.
  static bool ReadFileLineToList(const std::string& strPath, std::vector<std::string>& lLines,
                                 unsigned int nLimit);
};

class CStringUtil {
 public:
  // printf-style formatting into strOut, replacing what it held. False on a
  // format error.
  static bool strprintf(std::string& strOut, const char* pszFormat, ...)
      __attribute__((format(printf, 2, 3)));
  // The text of nValue in base nBase (2 to 36); *pbOk, when given, tells
  // whether the base was valid.
  static std::string IntToString(long nValue, bool* pbOk, int nBase);
};

class CToolUtil {
 public:
  // Blocks the calling thread nMs milliseconds: to a deadline on the
  // monotonic clock, so that signals interrupting the sleep do not lengthen it.
  static void msleep(unsigned long nMs);
};

}  // namespace qel
