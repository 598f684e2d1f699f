#include "simhost/SimHost.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstddef>
#include <cstring>

#include "hostsvc/CallCount.h"
#include "hostsvc/Throttle.h"

namespace simhost {

namespace {

std::atomic<SimHost*> g_pActive{nullptr};

// Loads are in hundredths of a percent, so 10000 is one whole CPU: that load for 10 ms makes one
// tick.
constexpr unsigned long kMsPerTick = 10;
constexpr unsigned long kFullLoad = 10000;

// getpid() is a system call, and every scripted read needs the process id:
// it is kept, and taken anew in a forked child.
std::atomic<pid_t> g_nPid{0};

pid_t ThisPid() {
  // The static's initialiser runs once, so the fork handler is registered a single time however
  // many threads arrive here together.
  static const bool bKept = [] {
    pthread_atfork(nullptr, nullptr, [] { g_nPid.store(getpid()); });
    g_nPid.store(getpid());
    return true;
  }();
  (void)bKept;
  return g_nPid.load(std::memory_order_relaxed);
}

std::string TaskDir() { return "/proc/" + std::to_string(ThisPid()) + "/task"; }

// TaskDir() + "/", made once per thread and process.
const std::string& TaskPrefix() {
  thread_local pid_t nMadeFor = 0;
  thread_local std::string strPrefix;
  const pid_t nPid = ThisPid();
  if (nPid != nMadeFor) {
    strPrefix = TaskDir() + "/";
    nMadeFor = nPid;
  }
  return strPrefix;
}

// strtol(psz, ppEnd, 10), without its locale's machinery for the plain
// digits that the module writes.
long ParseTid(const char* psz, char** ppEnd) {
  constexpr int kSafeDigits = 18;  // cannot overflow a long
  long n = 0;
  const char* p = psz;
  for (; p - psz < kSafeDigits && *p >= '0' && *p <= '9'; ++p) n = n * 10 + (*p - '0');
  // No digit at the start, or a 19th one, goes to strtol, which deals with signs, blanks and
  // overflow.
  if (p == psz || (*p >= '0' && *p <= '9')) return strtol(psz, ppEnd, 10);
  *ppEnd = const_cast<char*>(p);
  return n;
}

template <class T>
void AppendNumber(std::string& str, T n) {
  // 24 characters hold any 64-bit number with its sign. to_chars writes no terminator, hence the
  // append by range.
  char szBuf[24];
  const std::to_chars_result result = std::to_chars(szBuf, szBuf + sizeof(szBuf), n);
  str.append(szBuf, result.ptr);
}

// SimHost::StatLine appended to str, without a temporary string per field.
void AppendStatLine(std::string& str, long nTid, const std::string& strName, unsigned long nUtime,
                    unsigned long nStime) {
  AppendNumber(str, nTid);
  str += " (";
  str += strName;
  // The state and the ten numbers after it put nUtime and nStime at fields 14 and 15, their places
  // in a Linux stat line.
  str += ") S 1 1 1 0 -1 4194368 12 0 3 0 ";
  AppendNumber(str, nUtime);
  str += ' ';
  AppendNumber(str, nStime);
  str += " 0 0 20 0 9 0 4242 0 0 18446744073709551615 0 0 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";
}

}  // namespace

SimHost::SimHost() {
  g_pActive.store(this);
  // The threads of a simulated process are whatever its script names: the
  // throttled thread its host names (or none) is never the kernel's to judge.
  hostsvc::SetThrottledThreadCheck([](long) { return true; });
}

SimHost::~SimHost() {
  hostsvc::SetThrottledThreadCheck(nullptr);
  g_pActive.store(nullptr);
  for (Dir* pDir : m_setDirs) delete pDir;
  delete m_pSpareDir;
}

SimHost* SimHost::Active() { return g_pActive.load(); }

// Finds the thread or creates it; call with m_mutex held. A new id also joins the end of the
// listing, so a setter that names an unknown thread makes it appear in the task directory.
SimHost::Thread& SimHost::ThreadLocked(long nTid) {
  auto it = m_mapThreads.find(nTid);
  if (it == m_mapThreads.end()) {
    m_lListing.push_back({nTid, false, {}});
    it = m_mapThreads.emplace(nTid, Thread{}).first;
  }
  return it->second;
}

void SimHost::SetThread(long nTid, unsigned long nUtime, unsigned long nStime,
                        const std::string& strName) {
  hostsvc::CMutexLock lock(&m_mutex);
  Thread& thread = ThreadLocked(nTid);
  // A fresh record drops the old load, remainders and fixed content, and the cached line with
  // them: LineLocked does not compare names, so a new name needs this reset.
  thread = Thread{};
  m_setLoaded.erase(nTid);
  thread.strName = strName;
  thread.nUtime = nUtime;
  thread.nStime = nStime;
}

void SimHost::SetThreadLoad(long nTid, unsigned int nUserLoad, unsigned int nSysLoad) {
  hostsvc::CMutexLock lock(&m_mutex);
  Thread& thread = ThreadLocked(nTid);
  thread.nUserLoad = nUserLoad;
  thread.nSysLoad = nSysLoad;
  // m_setLoaded holds just the threads with a load, which spares SleepMs a walk over the idle
  // ones.
  if (nUserLoad != 0 || nSysLoad != 0)
    m_setLoaded.insert(nTid);
  else
    m_setLoaded.erase(nTid);
}

void SimHost::SetThreadTicks(long nTid, unsigned long nUtime, unsigned long nStime) {
  hostsvc::CMutexLock lock(&m_mutex);
  Thread& thread = ThreadLocked(nTid);
  thread.nUtime = nUtime;
  thread.nStime = nStime;
}

void SimHost::SetStatContent(long nTid, const std::string& strContent) {
  hostsvc::CMutexLock lock(&m_mutex);
  ThreadLocked(nTid).strContent = strContent;
}

void SimHost::SetStatReadable(long nTid, bool bReadable) {
  hostsvc::CMutexLock lock(&m_mutex);
  ThreadLocked(nTid).bReadable = bReadable;
}

void SimHost::RemoveThread(long nTid) { RemoveThreads({nTid}); }

void SimHost::RemoveThreads(const std::vector<long>& lTids) {
  // The range check below calls front() and back(), which need at least one id.
  if (lTids.empty()) return;
  std::vector<long> lSorted(lTids);
  std::sort(lSorted.begin(), lSorted.end());
  hostsvc::CMutexLock lock(&m_mutex);
  for (long nTid : lTids) {
    m_mapThreads.erase(nTid);
    m_setLoaded.erase(nTid);
  }
  // Numbered entries match by id, verbatim ones by exact text: removing thread 42 drops a listed
  // "42" but leaves "042".
  auto names = [&lSorted](const Entry& entry) {
    if (!entry.bVerbatim)
      return entry.nTid >= lSorted.front() && entry.nTid <= lSorted.back() &&
             std::binary_search(lSorted.begin(), lSorted.end(), entry.nTid);
    return std::any_of(lSorted.begin(), lSorted.end(),
                       [&entry](long nTid) { return entry.strName == std::to_string(nTid); });
  };
  m_lListing.erase(std::remove_if(m_lListing.begin(), m_lListing.end(), names), m_lListing.end());
}

// Replaces the names alone; the thread records stay. A known thread missing from lNames can still
// be read, and a later setter does not list it again.
void SimHost::SetListing(const std::vector<std::string>& lNames) {
  hostsvc::CMutexLock lock(&m_mutex);
  m_lListing.clear();
  for (const std::string& strName : lNames) m_lListing.push_back({0, true, strName});
}

void SimHost::SetTaskDirOpenable(bool bOpenable) {
  hostsvc::CMutexLock lock(&m_mutex);
  m_bDirOpenable = bOpenable;
}

void SimHost::SetKernelTasks(bool bKernel) { m_bKernelTasks.store(bKernel); }

void SimHost::SetProcessLoad(unsigned int nLoad) {
  hostsvc::CMutexLock lock(&m_mutex);
  m_nProcLoad = nLoad;
}

void SimHost::SetProcessTicks(unsigned long nTicks, unsigned long nSysTicks) {
  hostsvc::CMutexLock lock(&m_mutex);
  m_nProcTicks = nTicks;
  m_nProcSysTicks = nSysTicks;
}

void SimHost::SetClockFrozen(bool bFrozen) {
  hostsvc::CMutexLock lock(&m_mutex);
  m_bClockFrozen = bFrozen;
}

void SimHost::AdvanceClockTicks(unsigned long nTicks) { AdvanceClockUs(nTicks * kUsPerTick); }

void SimHost::AdvanceClockUs(unsigned long nUs) {
  hostsvc::CMutexLock lock(&m_mutex);
  m_nClockUs += nUs;
}

void SimHost::SetOnSleep(std::function<void(unsigned long)> onSleep) {
  // Declared before the lock, so the old hook and whatever it captured are destroyed after m_mutex
  // is released.
  std::function<void(unsigned long)> old;
  hostsvc::CMutexLock lock(&m_mutex);
  old.swap(m_onSleep);
  m_onSleep = std::move(onSleep);
  m_hookCalls.Retire(m_mutex);
  // The replaced hook may still run on a sleeping thread; its owner may be
  // about to go away.
  m_hookCalls.WaitRetired(m_mutex, m_hookIdle);
}

unsigned long SimHost::NowMs() { return NowUs() / 1000; }

unsigned long SimHost::NowUs() {
  hostsvc::CMutexLock lock(&m_mutex);
  return m_nClockUs;
}

// A scripted read moves the clock by nClockNs and adds nCpuNs to the total that ReadNs returns.
void SimHost::SetReadCostNs(unsigned long nClockNs, unsigned long nCpuNs) {
  hostsvc::CMutexLock lock(&m_mutex);
  m_nReadClockNs = nClockNs;
  m_nReadCpuNs = nCpuNs;
}

unsigned long SimHost::ReadNs() {
  hostsvc::CMutexLock lock(&m_mutex);
  return m_nReadNs;
}

unsigned long SimHost::SleepCount() {
  hostsvc::CMutexLock lock(&m_mutex);
  return m_nSleeps;
}

void SimHost::Advance(unsigned long& nTicks, unsigned long& nAcc, unsigned int nLoad,
                      unsigned long nMs) {
  // The remainder is carried over, so short sleeps lose no load. Load 2500 for 250 ms adds 625000:
  // 6 ticks, and 25000 stays for the next call.
  nAcc += static_cast<unsigned long>(nLoad) * nMs;
  nTicks += nAcc / (kFullLoad * kMsPerTick);
  nAcc %= kFullLoad * kMsPerTick;
}

void SimHost::SleepMs(unsigned long nMs) {
  std::function<void(unsigned long)> onSleep;
  unsigned long nGen;
  {
    hostsvc::CMutexLock lock(&m_mutex);
    ++m_nSleeps;
    // A frozen clock stops only the time; the ticks below still grow.
    if (!m_bClockFrozen) m_nClockUs += nMs * 1000;
    Advance(m_nProcTicks, m_nProcAcc, m_nProcLoad, nMs);
    // at() throws for an unknown id, so whatever erases a thread from m_mapThreads must erase it
    // here too.
    for (long nTid : m_setLoaded) {
      Thread& thread = m_mapThreads.at(nTid);
      Advance(thread.nUtime, thread.nUserAcc, thread.nUserLoad, nMs);
      Advance(thread.nStime, thread.nSysAcc, thread.nSysLoad, nMs);
    }
    onSleep = m_onSleep;
    if (!onSleep) return;
    // Copied and counted under one lock: SetOnSleep then either finds this call to wait for or has
    // already put its own hook in place.
    nGen = m_hookCalls.Enter();
  }
  hostsvc::CCallExit exit(&m_mutex, &m_hookIdle, &m_hookCalls, nGen);
  // Runs without m_mutex, so the hook may block, as PassGate's does, or call the setters.
  onSleep(nMs);
}

std::string SimHost::StatLine(long nTid, const std::string& strName, unsigned long nUtime,
                              unsigned long nStime) {
  std::string str;
  AppendStatLine(str, nTid, strName, nUtime, nStime);
  return str;
}

bool SimHost::ReadFileLines(const std::string& strPath, std::vector<std::string>& lLines,
                            unsigned int nLimit) {
  const std::string& strPrefix = TaskPrefix();
  if (m_bKernelTasks.load() || strPath.compare(0, strPrefix.size(), strPrefix) != 0)
    return hostsvc::ReadFileLinesFromDisk(strPath, lLines, nLimit);
  char* pEnd = nullptr;
  long nTid = ParseTid(strPath.c_str() + strPrefix.size(), &pEnd);
  // For thread 42 the rest of the path is "42/stat". Another file below the task directory fails
  // here and is not looked up on disk.
  if (strcmp(pEnd, "/stat") != 0) return false;
  hostsvc::CMutexLock lock(&m_mutex);
  // Charged before the lookup, so reading a thread that is gone or unreadable costs the same.
  m_nReadNs += m_nReadCpuNs;
  m_nReadAccNs += m_nReadClockNs;
  if (!m_bClockFrozen) m_nClockUs += m_nReadAccNs / 1000;
  // Keeps the part below a microsecond: at 1500 ns a read, the first moves the clock by 1 us and
  // the second by 2.
  m_nReadAccNs %= 1000;
  auto it = m_mapThreads.find(nTid);
  if (it == m_mapThreads.end() || !it->second.bReadable) return false;
  Thread& thread = it->second;
  // Fixed content wins over the generated line. The reference points into the thread's record, so
  // it is used up before the lock goes.
  const std::string& strContent = thread.strContent ? *thread.strContent : LineLocked(thread, nTid);
  hostsvc::SplitLines(strContent.data(), std::min<size_t>(strContent.size(), nLimit), lLines);
  return true;
}

const std::string& SimHost::LineLocked(Thread& thread, long nTid) {
  // Rebuilds the line only when the ticks moved, so repeated reads of an idle thread format
  // nothing.
  if (thread.strLine.empty() || thread.nLineUtime != thread.nUtime ||
      thread.nLineStime != thread.nStime) {
    thread.strLine.clear();
    AppendStatLine(thread.strLine, nTid, thread.strName, thread.nUtime, thread.nStime);
    thread.nLineUtime = thread.nUtime;
    thread.nLineStime = thread.nStime;
  }
  return thread.strLine;
}

clock_t SimHost::Times(tms* pBuf) {
  hostsvc::CMutexLock lock(&m_mutex);
  pBuf->tms_utime = static_cast<clock_t>(m_nProcTicks);
  // SleepMs raises only the user ticks; these change through SetProcessTicks alone.
  pBuf->tms_stime = static_cast<clock_t>(m_nProcSysTicks);
  pBuf->tms_cutime = 0;
  pBuf->tms_cstime = 0;
  return static_cast<clock_t>(m_nClockUs / kUsPerTick);
}

DIR* SimHost::OpenDir(const char* pszPath, bool* pbHandled) {
  *pbHandled = !m_bKernelTasks.load() && TaskDir() == pszPath;
  if (!*pbHandled) return nullptr;
  hostsvc::CMutexLock lock(&m_mutex);
  if (!m_bDirOpenable) {
    // The call still counts as handled, so the caller gets this failure and does not open the real
    // directory.
    errno = EACCES;
    return nullptr;
  }
  Dir* pDir = m_pSpareDir ? m_pSpareDir : new Dir;
  m_pSpareDir = nullptr;
  pDir->lEntries.clear();
  pDir->nNext = 0;
  pDir->lEntries.reserve(m_lListing.size() + 2);
  pDir->lEntries.push_back({0, true, "."});
  pDir->lEntries.push_back({0, true, ".."});
  // A copy: threads added or removed later do not show in a directory that is already open.
  pDir->lEntries.insert(pDir->lEntries.end(), m_lListing.begin(), m_lListing.end());
  m_setDirs.insert(pDir);
  // The handle is a Dir in disguise, not a libc stream; ReadDir and CloseDir tell the two apart by
  // looking it up in m_setDirs.
  return reinterpret_cast<DIR*>(pDir);
}

dirent* SimHost::ReadDir(DIR* pHandle, bool* pbHandled) {
  hostsvc::CMutexLock lock(&m_mutex);
  Dir* pDir = reinterpret_cast<Dir*>(pHandle);
  *pbHandled = m_setDirs.count(pDir) != 0;
  // At the end the result is null but handled, which keeps the caller from asking libc.
  if (!*pbHandled || pDir->nNext == pDir->lEntries.size()) return nullptr;
  const Entry& listed = pDir->lEntries[pDir->nNext++];
  dirent& entry = pDir->entry;
  // Clears only the fields before the name, which gets its own terminator below. The next ReadDir
  // on this handle overwrites the entry.
  memset(&entry, 0, offsetof(dirent, d_name));
  entry.d_type = DT_DIR;
  char* pName = entry.d_name;
  if (listed.bVerbatim) {
    const size_t nSize = std::min(strlen(listed.strName.c_str()), sizeof(entry.d_name) - 1);
    pName = std::copy_n(listed.strName.c_str(), nSize, pName);
  } else {
    pName = std::to_chars(pName, pName + sizeof(entry.d_name) - 1, listed.nTid).ptr;
  }
  *pName = '\0';
  return &entry;
}

bool SimHost::CloseDir(DIR* pHandle) {
  hostsvc::CMutexLock lock(&m_mutex);
  Dir* pDir = reinterpret_cast<Dir*>(pHandle);
  if (m_setDirs.erase(pDir) == 0) return false;
  // Keeps one closed Dir with its vector's storage for the next OpenDir; a further one is deleted.
  if (m_pSpareDir)
    delete pDir;
  else
    m_pSpareDir = pDir;
  return true;
}

PassGate::PassGate(SimHost& host, unsigned long nPauseMs) : m_host(host), m_nPauseMs(nPauseMs) {
  // The hook holds this, and the destructor calls m_host again, so the host must outlive the gate.
  m_host.SetOnSleep([this](unsigned long nMs) { OnSleep(nMs); });
}

PassGate::~PassGate() {
  // Must come first: SetOnSleep waits for running hook calls, and one held in OnSleep would not
  // return while the gate is shut.
  Open();
  m_host.SetOnSleep(nullptr);
}

void PassGate::OnSleep(unsigned long nMs) {
  if (nMs != m_nPauseMs) return;
  hostsvc::CMutexLock lock(&m_mutex);
  if (m_bOpen) return;
  // Each pause takes a number and waits until m_nReleased reaches it, so a release does not let
  // later pauses through.
  const unsigned long nMine = ++m_nArrived;
  // Wakes WaitForPause, which shares m_cv with the held sleepers; with both kinds waiting, a
  // signal has to reach all.
  m_cv.SignalAll();
  while (!m_bOpen && m_nReleased < nMine) m_cv.Wait(m_mutex);
}

// n counts from the gate's construction; returns at once when that many pauses have arrived.
void PassGate::WaitForPause(unsigned long n) {
  hostsvc::CMutexLock lock(&m_mutex);
  while (m_nArrived < n) m_cv.Wait(m_mutex);
}

unsigned long PassGate::Release() {
  unsigned long nArrived;
  {
    hostsvc::CMutexLock lock(&m_mutex);
    m_nReleased = nArrived = m_nArrived;
  }
  m_cv.SignalAll();
  return nArrived;
}

// With 3 pauses arrived, lets them go and waits for the 4th; with none, just waits for the first.
void PassGate::Step() { WaitForPause(Release() + 1); }

void PassGate::Steps(unsigned long n) {
  for (unsigned long i = 0; i < n; ++i) Step();
}

void PassGate::Open() {
  {
    hostsvc::CMutexLock lock(&m_mutex);
    // Nothing shuts the gate again: later pauses pass straight through and are not counted, so a
    // WaitForPause for a higher number would not end.
    m_bOpen = true;
  }
  m_cv.SignalAll();
}

unsigned long PassGate::Pauses() {
  hostsvc::CMutexLock lock(&m_mutex);
  return m_nArrived;
}

}  // namespace simhost
