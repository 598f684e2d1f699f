// Standard output and standard error, each written by a thread of its own, so
// that whoever hands them text never waits on them for long: a pipe that
// nobody reads, or a terminal stopped with Ctrl-S, blocks only that thread.
// Text waits in a bounded queue; what does not fit is dropped, and counted
// (and on standard error, once there is room again, said in one line).
// The writer of each descriptor lives as long as the process and is never
// destroyed, so that a write blocked at exit does not hold the exit up. The
// child of a fork has no writer thread: one that does not exec at once must
// not write through it.
//
// Thread-safe. m_mutex guards the queue and the counts, and comes after any
// lock a caller holds (the logger's, the module's): nothing under it waits
// but on its own condition.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

#include "hostsvc/Mutex.h"

namespace hostsvc {

class CStreamWriter {
 public:
  using Clock = std::chrono::steady_clock;

  // How long one write may be under way before the stream counts as blocked.
  static constexpr std::chrono::milliseconds kPatience{250};
  // The most bytes waiting at once.
  static constexpr size_t kMaxQueuedBytes = size_t{1} << 20;

  // The process's writer of standard output (nFd 1) or standard error (2).
  static CStreamWriter& Standard(int nFd);

  // Queues strText without waiting: the text's number, or 0 when it was
  // dropped for want of room.
  uint64_t Queue(const std::string& strText);
  // Waits until text nText (from Queue) is written, unless the stream is
  // blocked (a write under way for kPatience): then it stays queued. False,
  // with the errno, when it was dropped (nText 0: EAGAIN) or when its write,
  // or a later one, failed.
  bool WaitWritten(uint64_t nText, int& nErrno);
  // Queue, then WaitWritten.
  bool Write(const std::string& strText, int& nErrno);
  // Waits until all that was queued is written, or until deadline: true when
  // all was written. A stream given up on once, and that has written nothing
  // since, is not waited for again.
  bool Drain(Clock::time_point deadline);
  // Texts dropped so far.
  uint64_t Dropped();
  // The errno of the first write that failed; 0 while none did.
  int Error();

 private:
  explicit CStreamWriter(int nFd) : m_nFd(nFd) {}
  CStreamWriter(const CStreamWriter&) = delete;
  CStreamWriter& operator=(const CStreamWriter&) = delete;

  void Push(const std::string& strText) SYSWATCH_REQUIRES(m_mutex);
  void NoteDrops() SYSWATCH_REQUIRES(m_mutex);
  void StartThread() SYSWATCH_REQUIRES(m_mutex);
  static void* ThreadMain(void* pWriter);
  void Run();
  // Writes all of strText; 0, or the errno of the failure.
  int WriteAll(const std::string& strText) const;
  // Whether the write under way has lasted kPatience.
  bool Stuck() const SYSWATCH_REQUIRES(m_mutex);
  void Written(uint64_t nText, int nErrno) SYSWATCH_REQUIRES(m_mutex);

  const int m_nFd;
  CMutex m_mutex;
  CCondVar m_changed;  // a text was queued, or one was written
  std::deque<std::string> m_dqQueue SYSWATCH_GUARDED_BY(m_mutex);
  size_t m_nQueuedBytes SYSWATCH_GUARDED_BY(m_mutex) = 0;
  uint64_t m_nQueued SYSWATCH_GUARDED_BY(m_mutex) = 0;   // texts queued so far
  uint64_t m_nWritten SYSWATCH_GUARDED_BY(m_mutex) = 0;  // of them written (or failed)
  uint64_t m_nDropped SYSWATCH_GUARDED_BY(m_mutex) = 0;
  uint64_t m_nNotedDrops SYSWATCH_GUARDED_BY(m_mutex) = 0;  // of them said on standard error
  bool m_bWriting SYSWATCH_GUARDED_BY(m_mutex) = false;     // a text is being written
  Clock::time_point m_writingSince SYSWATCH_GUARDED_BY(m_mutex);
  uint64_t m_nLastFailed SYSWATCH_GUARDED_BY(m_mutex) = 0;  // the last text whose write failed
  int m_nLastErrno SYSWATCH_GUARDED_BY(m_mutex) = 0;
  int m_nFirstErrno SYSWATCH_GUARDED_BY(m_mutex) = 0;
  bool m_bGivenUp SYSWATCH_GUARDED_BY(m_mutex) = false;  // a drain's deadline passed
  uint64_t m_nWrittenWhenGivenUp SYSWATCH_GUARDED_BY(m_mutex) = 0;
  bool m_bStarted SYSWATCH_GUARDED_BY(m_mutex) = false;
  // The thread could not be made: each text is written by its caller.
  bool m_bInline SYSWATCH_GUARDED_BY(m_mutex) = false;
};

}  // namespace hostsvc
