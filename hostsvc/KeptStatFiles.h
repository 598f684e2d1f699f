// The stat files of this process's threads that the host library's file read
// keeps open, one descriptor per thread, so that a thread's record is read
// again with one pread from offset 0 instead of an open, a read and a close.
// The kernel formats a stat record anew on each read from its start, so the
// kept descriptor gives what a fresh open gives, as long as it still stands
// for the thread of that id. Where it does not (the thread ended, its id went
// to a new thread, the host closed the number or put another file there),
// the pread fails or gives text that is not that thread's record (a record
// begins with its thread's id): the entry is dropped and the caller reads by
// the path, once.
//
// Bounded: a descriptor is kept only while its number is below the watched
// threads' share of the soft descriptor limit (hostsvc/DescriptorBudget.h,
// the limit read again at each check for unread entries), so that no more
// than that share is kept and what the host holds itself counts against it;
// the threads beyond are read by open, read, close. No kept entry
// is given up for another: a scan reads in ascending id order, so that any
// recency rule would only trade each thread for the next. Closed: an entry
// whose read fails because its thread ended; when a file cannot be kept for
// want of room, once a scan, the entries of ended threads that the last
// whole scan passed by (no scan lists an ended thread, so none reads it
// again); those unread for kUnreadCloseMs; in the child of a fork, all
// (only those whose number still holds the file). Every descriptor is close-on-exec.
//
// One lock, m_mutex, guards the table; it is held over one pread or close at
// a time and calls out to nothing else, so it comes after every other lock
// of the module and the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "hostsvc/Mutex.h"

namespace hostsvc {

class CKeptStatFiles {
 public:
  static constexpr uint64_t kUnreadCloseMs = 60000;
  // How often the unread ones are looked for, on a read or a sleep of the
  // host library: an entry closes 60 to 75 s after its last read.
  static constexpr uint64_t kCheckEveryMs = 15000;

  // The host library's one; never destroyed (a thread may read at exit).
  static CKeptStatFiles& Instance();

  // Thread nTid's record through its kept descriptor, into pBuf (nCap
  // bytes), nLen its length. nProcPid: this process's number in /proc, whose
  // threads the entries are. False when none is kept or the kept one no
  // longer gives the thread's record (then the entry is gone).
  bool Read(int nProcPid, int nTid, char* pBuf, size_t nCap, size_t& nLen, uint64_t nNowMs)
      SYSWATCH_EXCLUDES(m_mutex);
  // Offers nFd, just opened close-on-exec for thread nTid and read as
  // pBuf[0, nLen): true when kept; else the caller closes it.
  bool Keep(int nProcPid, int nTid, int nFd, const char* pBuf, size_t nLen, uint64_t nNowMs)
      SYSWATCH_EXCLUDES(m_mutex);
  // Closes those unread since nNowMs - kUnreadCloseMs, if a check is due.
  void CloseUnread(uint64_t nNowMs) SYSWATCH_EXCLUDES(m_mutex);
  // Closes every entry (one whose number no longer holds its file is only
  // forgotten).
  void CloseAll() SYSWATCH_EXCLUDES(m_mutex);
  size_t Count() SYSWATCH_EXCLUDES(m_mutex);

 private:
  struct Entry {
    int nFd;
    uint64_t nLastReadMs;
    uint64_t nScan;  // the scan that read it last
  };
  using Table = std::unordered_map<int, Entry>;

  CKeptStatFiles() = default;
  // Removes the entry, closing its descriptor if the number still holds the
  // thread's stat file.
  void Drop(Table::iterator it) SYSWATCH_REQUIRES(m_mutex);
  void CloseUnreadLocked(uint64_t nNowMs) SYSWATCH_REQUIRES(m_mutex);
  // Closes the entries of ended threads that the last whole scan passed by.
  void CloseEnded() SYSWATCH_REQUIRES(m_mutex);
  void CloseAllLocked() SYSWATCH_REQUIRES(m_mutex);
  void ReadLimit() SYSWATCH_REQUIRES(m_mutex);
  static void LockForFork();
  static void UnlockInParent();
  static void CloseInChild();

  CMutex m_mutex;
  Table m_table SYSWATCH_GUARDED_BY(m_mutex);
  int m_nProcPid SYSWATCH_GUARDED_BY(m_mutex) = 0;  // the table's process in /proc
  size_t m_nKeepBelow SYSWATCH_GUARDED_BY(m_mutex) = 0;
  uint64_t m_nNextCheckMs SYSWATCH_GUARDED_BY(m_mutex) = 0;
  // Scans, counted as the reads go: an id not above the last read's starts
  // one. The room check runs once a scan at most.
  int m_nLastTid SYSWATCH_GUARDED_BY(m_mutex) = 0;
  uint64_t m_nScan SYSWATCH_GUARDED_BY(m_mutex) = 0;
  uint64_t m_nRoomCheckScan SYSWATCH_GUARDED_BY(m_mutex) = 0;
};

// Whether pBuf[0, nLen) is a whole stat record of thread nTid: it begins with
// "<tid> (" and ends with its line's newline.
bool IsStatRecordOf(int nTid, const char* pBuf, size_t nLen);

// The coarse monotonic clock in milliseconds, which costs no system call.
uint64_t CoarseNowMs();

}  // namespace hostsvc
