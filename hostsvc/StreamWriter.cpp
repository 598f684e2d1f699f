#include "hostsvc/StreamWriter.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace hostsvc {

namespace {

constexpr std::chrono::seconds kExitWait{1};

}  // namespace

CStreamWriter& CStreamWriter::Standard(int nFd) {
  // Never destroyed: see the header. What is queued at exit gets its chance.
  static CStreamWriter* const pOut = new CStreamWriter(1);
  static CStreamWriter* const pErr = new CStreamWriter(2);
  static const bool bDrainAtExit = atexit([] {
                                     const Clock::time_point deadline = Clock::now() + kExitWait;
                                     Standard(1).Drain(deadline);
                                     Standard(2).Drain(deadline);
                                   }) == 0;
  static_cast<void>(bDrainAtExit);
  return nFd == 1 ? *pOut : *pErr;
}

bool CStreamWriter::Write(const std::string& strText, int& nErrno) {
  return WaitWritten(Queue(strText), nErrno);
}

bool CStreamWriter::WaitWritten(uint64_t nText, int& nErrno) {
  CMutexLock lock(&m_mutex);
  if (nText == 0) {
    nErrno = EAGAIN;
    return false;
  }
  while (m_nWritten < nText && !Stuck()) {
    // A text queued but not yet taken is taken at once; a write under way is
    // given kPatience from its start.
    m_changed.WaitUntil(m_mutex, (m_bWriting ? m_writingSince : Clock::now()) + kPatience);
  }
  if (m_nLastFailed < nText) return true;
  nErrno = m_nLastErrno;
  return false;
}

bool CStreamWriter::Drain(Clock::time_point deadline) {
  CMutexLock lock(&m_mutex);
  // Given up on once, and not written to since: blocked still.
  if (m_bGivenUp && m_nWritten == m_nWrittenWhenGivenUp) return m_nWritten == m_nQueued;
  while (m_nWritten < m_nQueued) {
    if (!m_changed.WaitUntil(m_mutex, deadline) && Clock::now() >= deadline) {
      m_bGivenUp = true;
      m_nWrittenWhenGivenUp = m_nWritten;
      return false;
    }
  }
  return true;
}

uint64_t CStreamWriter::Dropped() {
  CMutexLock lock(&m_mutex);
  return m_nDropped;
}

int CStreamWriter::Error() {
  CMutexLock lock(&m_mutex);
  return m_nFirstErrno;
}

uint64_t CStreamWriter::Queue(const std::string& strText) {
  {
    CMutexLock lock(&m_mutex);
    if (!m_bStarted) StartThread();
    if (!m_bInline) {
      if (m_nDropped > m_nNotedDrops && m_nFd == 2) NoteDrops();
      if (strText.size() > kMaxQueuedBytes - m_nQueuedBytes) {
        ++m_nDropped;
        return 0;
      }
      Push(strText);
      return m_nQueued;
    }
  }
  const int nErrno = WriteAll(strText);
  CMutexLock lock(&m_mutex);
  const uint64_t nText = ++m_nQueued;
  Written(nText, nErrno);
  return nText;
}

void CStreamWriter::Push(const std::string& strText) {
  m_dqQueue.push_back(strText);
  m_nQueuedBytes += strText.size();
  ++m_nQueued;
  m_changed.SignalAll();
}

// Standard error says, once it has room again, how much it lost.
void CStreamWriter::NoteDrops() {
  const std::string strNote = "[" + std::to_string(m_nDropped - m_nNotedDrops) +
                              " lines dropped: standard error was blocked]\n";
  if (strNote.size() > kMaxQueuedBytes - m_nQueuedBytes) return;
  Push(strNote);
  m_nNotedDrops = m_nDropped;
}

void CStreamWriter::StartThread() {
  m_bStarted = true;
  // The thread takes no signal: a program that takes them with sigwait
  // needs every thread to block them, also one made before it blocked them.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  m_bInline = pthread_create(&thread, &attr, &CStreamWriter::ThreadMain, this) != 0;
  pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!m_bInline) pthread_setname_np(thread, m_nFd == 1 ? "Stdout" : "Stderr");
}

void* CStreamWriter::ThreadMain(void* pWriter) {
  static_cast<CStreamWriter*>(pWriter)->Run();
  return nullptr;
}

void CStreamWriter::Run() {
  for (;;) {
    std::string strText;
    {
      CMutexLock lock(&m_mutex);
      while (m_dqQueue.empty()) m_changed.Wait(m_mutex);
      strText.swap(m_dqQueue.front());
      m_dqQueue.pop_front();
      m_bWriting = true;
      m_writingSince = Clock::now();
    }
    const int nErrno = WriteAll(strText);
    CMutexLock lock(&m_mutex);
    m_bWriting = false;
    m_nQueuedBytes -= strText.size();
    Written(m_nWritten + 1, nErrno);
  }
}

// The thread writes texts in the order they were queued; callers that write
// their own may end out of order.
void CStreamWriter::Written(uint64_t nText, int nErrno) {
  m_nWritten = std::max(m_nWritten, nText);
  if (nErrno != 0) {
    m_nLastFailed = nText;
    m_nLastErrno = nErrno;
    if (m_nFirstErrno == 0) m_nFirstErrno = nErrno;
  }
  m_changed.SignalAll();
}

int CStreamWriter::WriteAll(const std::string& strText) const {
  for (size_t nDone = 0; nDone < strText.size();) {
    const ssize_t n = write(m_nFd, strText.data() + nDone, strText.size() - nDone);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    nDone += static_cast<size_t>(n);
  }
  return 0;
}

bool CStreamWriter::Stuck() const {
  return m_bWriting && Clock::now() - m_writingSince >= kPatience;
}

}  // namespace hostsvc
