#include "hostsvc/KeptStatFiles.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>

#include "hostsvc/DescriptorBudget.h"

namespace hostsvc {

namespace {

// The decimal text of nTid followed by " (", into szPrefix; its length.
size_t RecordPrefix(int nTid, char (&szPrefix)[16]) {
  char szDigits[12];
  size_t nDigits = 0;
  unsigned int n = static_cast<unsigned int>(nTid);
  do {
    szDigits[nDigits++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  for (size_t i = 0; i < nDigits; ++i) szPrefix[i] = szDigits[nDigits - 1 - i];
  szPrefix[nDigits] = ' ';
  szPrefix[nDigits + 1] = '(';
  return nDigits + 2;
}

bool BeginsWithRecordOf(int nTid, const char* pBuf, size_t nLen) {
  char szPrefix[16];
  const size_t nPrefix = RecordPrefix(nTid, szPrefix);
  return nLen >= nPrefix && memcmp(pBuf, szPrefix, nPrefix) == 0;
}

ssize_t PreadFromStart(int nFd, char* pBuf, size_t nCap) {
  ssize_t n;
  do {
    n = pread(nFd, pBuf, nCap, 0);
  } while (n < 0 && errno == EINTR);
  return n;
}

// What nFd, kept for thread nTid, holds now: the thread's stat file (its
// record, or the failure of an ended thread's), or anything else, a file the
// host put at the number, which is the host's to close.
enum class Holds { kLiveThread, kEndedThread, kOther };

Holds Probe(int nFd, int nTid) {
  char szHead[32];
  const ssize_t n = PreadFromStart(nFd, szHead, sizeof(szHead));
  if (n < 0) return errno == ESRCH ? Holds::kEndedThread : Holds::kOther;
  return BeginsWithRecordOf(nTid, szHead, static_cast<size_t>(n)) ? Holds::kLiveThread
                                                                  : Holds::kOther;
}

}  // namespace

bool IsStatRecordOf(int nTid, const char* pBuf, size_t nLen) {
  return BeginsWithRecordOf(nTid, pBuf, nLen) && pBuf[nLen - 1] == '\n';
}

uint64_t CoarseNowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

CKeptStatFiles& CKeptStatFiles::Instance() {
  static CKeptStatFiles* const s_pInstance = new CKeptStatFiles();
  return *s_pInstance;
}

bool CKeptStatFiles::Read(int nProcPid, int nTid, char* pBuf, size_t nCap, size_t& nLen,
                          uint64_t nNowMs) {
  CMutexLock lock(&m_mutex);
  if (nNowMs >= m_nNextCheckMs) CloseUnreadLocked(nNowMs);
  if (nProcPid != m_nProcPid) return false;
  // A scan reads in ascending id order: an id not above the last begins one.
  if (nTid <= m_nLastTid) ++m_nScan;
  m_nLastTid = nTid;
  auto it = m_table.find(nTid);
  if (it == m_table.end()) return false;
  const ssize_t n = PreadFromStart(it->second.nFd, pBuf, nCap);
  if (n > 0 && static_cast<size_t>(n) < nCap &&
      IsStatRecordOf(nTid, pBuf, static_cast<size_t>(n))) {
    nLen = static_cast<size_t>(n);
    it->second.nLastReadMs = nNowMs;
    it->second.nScan = m_nScan;
    return true;
  }
  Drop(it);
  return false;
}

bool CKeptStatFiles::Keep(int nProcPid, int nTid, int nFd, const char* pBuf, size_t nLen,
                          uint64_t nNowMs) {
  if (!IsStatRecordOf(nTid, pBuf, nLen)) return false;
  static const int s_nAtFork = pthread_atfork(LockForFork, UnlockInParent, CloseInChild);
  if (s_nAtFork != 0) return false;  // a child could not tell its parent's entries
  CMutexLock lock(&m_mutex);
  if (m_table.empty()) {
    m_nProcPid = nProcPid;
    ReadLimit();
  }
  if (nProcPid != m_nProcPid) return false;
  if (static_cast<size_t>(nFd) >= m_nKeepBelow) {
    // Once a scan, the entries that the last whole one did not read are
    // looked at: those of ended threads, which no scan lists, make room.
    if (m_nRoomCheckScan != m_nScan) CloseEnded();
    return false;
  }
  return m_table.emplace(nTid, Entry{nFd, nNowMs, m_nScan}).second;
}

void CKeptStatFiles::CloseEnded() {
  m_nRoomCheckScan = m_nScan;
  for (auto it = m_table.begin(); it != m_table.end();) {
    auto next = std::next(it);
    if (it->second.nScan + 1 < m_nScan) {
      const Holds holds = Probe(it->second.nFd, it->first);
      if (holds == Holds::kEndedThread) close(it->second.nFd);
      if (holds != Holds::kLiveThread) m_table.erase(it);
    }
    it = next;
  }
}

void CKeptStatFiles::CloseUnread(uint64_t nNowMs) {
  CMutexLock lock(&m_mutex);
  if (nNowMs >= m_nNextCheckMs) CloseUnreadLocked(nNowMs);
}

void CKeptStatFiles::CloseAll() {
  CMutexLock lock(&m_mutex);
  CloseAllLocked();
}

size_t CKeptStatFiles::Count() {
  CMutexLock lock(&m_mutex);
  return m_table.size();
}

void CKeptStatFiles::Drop(Table::iterator it) {
  if (Probe(it->second.nFd, it->first) != Holds::kOther) close(it->second.nFd);
  m_table.erase(it);
}

void CKeptStatFiles::CloseUnreadLocked(uint64_t nNowMs) {
  m_nNextCheckMs = nNowMs + kCheckEveryMs;
  ReadLimit();
  for (auto it = m_table.begin(); it != m_table.end();) {
    auto next = std::next(it);
    if (nNowMs - it->second.nLastReadMs >= kUnreadCloseMs) Drop(it);
    it = next;
  }
}

void CKeptStatFiles::CloseAllLocked() {
  while (!m_table.empty()) Drop(m_table.begin());
}

void CKeptStatFiles::ReadLimit() { m_nKeepBelow = DescriptorShare(kWatchedThreadsPercent); }

// The table is locked over a fork, so that the child finds it whole; the
// child's copies of the descriptors are of its parent's threads.
void CKeptStatFiles::LockForFork() SYSWATCH_NO_THREAD_SAFETY_ANALYSIS { Instance().m_mutex.Lock(); }

void CKeptStatFiles::UnlockInParent() SYSWATCH_NO_THREAD_SAFETY_ANALYSIS {
  Instance().m_mutex.Unlock();
}

void CKeptStatFiles::CloseInChild() SYSWATCH_NO_THREAD_SAFETY_ANALYSIS {
  CKeptStatFiles& kept = Instance();
  kept.CloseAllLocked();
  kept.m_mutex.Unlock();
}

}  // namespace hostsvc
