/*
 * Samples the process's CPU use on a thread of its own and regulates the sleep ratio of one
 * throttled thread. Each pass of run lets WatchCurrProcCpuUsage fill, prune or empty
 * m_mapThreadWatch, then WatchSleepThread judges the throttled thread's window from that map and
 * sets the ratio. The queries answer from the same map, under the same m_mutex. StartWork brings
 * up the thread and monitor face before the message handler, and StopWork takes the handler down
 * first.
 */
#include "syswatch/SysWatchPriv.h"

#include <algorithm>

#include "host/Monitor.h"
#include "host/MsgTransmit.h"
#include "sysinfo/SysInfoHandler.h"
#include "syswatch/Notices.h"

namespace {

constexpr unsigned long kPassSleepMs = 1000;     // hosts read it from hostsvc/ModulePass.h
constexpr unsigned int kHitUsage = 99;           // a sample above this is a hit
constexpr unsigned int kBusyProcessUsage = 299;  // a pass above this is busy
constexpr unsigned int kCalmPassesKept = 20;     // calm passes before emptying
constexpr int kGcTickMask = 0xF;                 // collect every 16th pass
constexpr size_t kMaxEntries = 100;
// Samples in a window; the ratio is judged only on a full one.
constexpr unsigned int kWindow = 5;
constexpr unsigned int kRatioThreshold = 33;  // weighted load above this: raise
constexpr unsigned int kMinRaisedRatio = 5;
constexpr unsigned int kMaxRatio = 8;
const char kMsgType[] = "T_MSG_SYS_INFO";

// The notices pass their text as the format, with one empty argument.
void LogNotice(const char* pszText, int nLine) {
  qel::CLogMessage::GetInstance().log(qel::QEL_LOG_INFO, __FILE__, nLine, pszText, "");
}

// The integer mean of nCount samples that sum to nSum; 0 when there are none.
unsigned int Average(unsigned int nSum, unsigned int nCount) {
  return nCount != 0 ? nSum / nCount : 0;
}

// A host without a monitor gets no face rather than a crash.
void SetMonitorFace(CSysIntf* pFace) {
  if (CMonitor* pMonitor = CSingleton<CMonitor>::m_pInstance) pMonitor->SetSysIntf(pFace);
}

}  // namespace

CModuleSysWatchPriv::CModuleSysWatchPriv()
    : m_pSysInfoHandler(nullptr),
      m_nLowLoadCnt(0),
      m_bStop(false),
      m_nTick(0),
      m_nSleepRatio(1),
      m_bSleepAdjust(false) {}

// Either half of a start is enough to need stopping: the handler object exists even when its
// registration was refused.
CModuleSysWatchPriv::~CModuleSysWatchPriv() {
  if (m_pSysInfoHandler || IsThreadRunning()) StopWork();
}

// When the registration is refused, the thread, the face and the handler object stay up until
// StopWork or the destructor takes them down.
bool CModuleSysWatchPriv::StartWork() {
  if (!Init()) return false;
  if (RegisterMsgHandler()) return true;
  qel::CLogMessage::GetInstance().WriteLogMessage("RegisterMsgHandler failed", qel::QEL_LOG_ERROR);
  return false;
}

void CModuleSysWatchPriv::StopWork() {
  UnRegisterMsgHandler();
  UnInit();
}

bool CModuleSysWatchPriv::IsWork() { return true; }

// Fails if the thread already runs or cannot start; the monitor's face is then left as it was.
bool CModuleSysWatchPriv::Init() {
  if (IsThreadRunning() || !startThread()) {
    m_bStop = false;
    return false;
  }
  SetMonitorFace(this);
  m_bStop = false;
  return true;
}

// The loop looks at m_bStop only between passes, so the wait can last for the rest of a pass, its
// sleep included.
void CModuleSysWatchPriv::UnInit() {
  m_bStop = true;
  SetMonitorFace(nullptr);
  if (IsThreadRunning()) waitForThreadFinish();
}

// A host without a transmitter refuses the registration rather than crash.
bool CModuleSysWatchPriv::RegisterMsgHandler() {
  // Owned here until UnRegisterMsgHandler deletes it, whether or not the registration succeeds.
  m_pSysInfoHandler = new CSysInfoHandler();
  IMsgTransmit* pTransmit = GetMsgTransmitInstance();
  return pTransmit && pTransmit->RegisterProtocolHandler(kMsgType, m_pSysInfoHandler);
}

void CModuleSysWatchPriv::UnRegisterMsgHandler() {
  if (!m_pSysInfoHandler) return;
  if (IMsgTransmit* pTransmit = GetMsgTransmitInstance())
    pTransmit->UnRegisterProtocolHandler(kMsgType, m_pSysInfoHandler);
  // Deleted only after it is unregistered, so the transmitter is not left with a dangling handler.
  delete m_pSysInfoHandler;
  m_pSysInfoHandler = nullptr;
}

void CModuleSysWatchPriv::run() {
  qel::CThreadUtil::SetThreadName("SysWatch");
  while (!m_bStop) {
    // Raised before sampling, because entries are stamped with the tick and GcThreadInfo compares
    // against it.
    ++m_nTick;
    WatchCurrProcCpuUsage();
    WatchSleepThread();
    qel::CToolUtil::msleep(kPassSleepMs);
  }
}

// Threads are sampled only in a busy pass: 300 counts as busy, 299 as calm. The counter is reset
// and then raised, so it stands at 1 after a busy pass, and the 21st calm pass in a row empties
// the map.
void CModuleSysWatchPriv::WatchCurrProcCpuUsage() {
  unsigned int nProcUsage = 0;
  CSysInfo::GetCurrCpuUsage(nProcUsage);
  qel::CMutexLockUtil lock(&m_mutex);
  if (nProcUsage > kBusyProcessUsage) {
    std::list<CThreadCpuUsageInfo> lUsage;
    CSysInfo::GetCurrProcCpuUsageInfo(lUsage);
    AddThreadsCpuUsage(lUsage);
    m_nLowLoadCnt = 0;
  } else if (m_nLowLoadCnt > kCalmPassesKept) {
    m_mapThreadWatch.clear();
  }
  // Comes after the sampling, so threads seen in this pass survive. A calm 16th pass has sampled
  // nothing, so the collection can empty the map well before the calm limit does.
  if ((m_nTick & kGcTickMask) == 0) GcThreadInfo();
  ++m_nLowLoadCnt;
}

// Callers hold m_mutex. Adds one sample per thread to its running totals; when the map is full, a
// new thread gets in only if MakeRoomFor finds it a place.
void CModuleSysWatchPriv::AddThreadsCpuUsage(std::list<CThreadCpuUsageInfo>& lUsage) {
  const int nTick = m_nTick;
  stFullTable full;
  for (const CThreadCpuUsageInfo& sample : lUsage) {
    const unsigned int u = sample.m_nCpuUsage;
    auto it = m_mapThreadWatch.lower_bound(sample.m_nTid);
    if (it == m_mapThreadWatch.end() || it->first != sample.m_nTid) {
      if (m_mapThreadWatch.size() >= kMaxEntries && !MakeRoomFor(sample.m_nTid, u, full)) continue;
      m_mapThreadWatch.emplace(
          sample.m_nTid,
          ThreadWatchInfo{u > kHitUsage ? 1u : 0u, u, sample.m_nSysCpuUsage, 1, nTick, 1, u});
      continue;
    }
    ThreadWatchInfo& info = it->second;
    info.m_nTotLoad += u;
    info.m_nStatCnt += 1;
    info.m_nTotSysLoad += sample.m_nSysCpuUsage;
    info.m_nLastTick = nTick;
    if (u > kHitUsage) info.m_nHitCnt += 1;
    // Windows follow one another without overlap: the sixth sample starts a new one with only
    // itself in it.
    if (info.m_nWinCnt < kWindow) {
      info.m_nWinCnt += 1;
      info.m_nWinLoad += u;
    } else {
      info.m_nWinCnt = 1;
      info.m_nWinLoad = u;
    }
  }
}

// A newcomer displaces an entry only if it has a hit or is the throttled thread. Entries without
// hits go first; for the throttled thread alone, one with hits may go too. The answers that hold
// for the whole sampling call are kept in full, so they are worked out once.
bool CModuleSysWatchPriv::MakeRoomFor(long nTid, unsigned int nUsage, stFullTable& full) {
  if (!full.bThrottledKnown) {
    qel::CThreadUtil::GetSleepThreadPid(full.nThrottledTid);
    full.bThrottledKnown = true;
  }
  // Id 0 is no thread: the host has no throttled one.
  const bool bThrottled = full.nThrottledTid != 0 && nTid == full.nThrottledTid;
  if (!bThrottled && nUsage <= kHitUsage) return false;
  auto victim = m_mapThreadWatch.end();
  if (!full.bNoHitless) {
    victim = GivingWay(true, full.nThrottledTid);
    // Hit counts only grow, and what this call adds has a hit or is the
    // throttled thread's: none will give way later in the call either.
    full.bNoHitless = victim == m_mapThreadWatch.end();
  }
  if (victim == m_mapThreadWatch.end() && bThrottled) victim = GivingWay(false, nTid);
  if (victim == m_mapThreadWatch.end()) return false;
  m_mapThreadWatch.erase(victim);
  return true;
}

// Picks the entry with the least load, sparing nKept; end() means none qualifies. Hitless entries
// compare by total, so one with few samples tends to go first; otherwise averages count. With
// hitless totals of 40, 25 and 25 for ids 7, 8 and 9, id 9 goes.
std::map<long, ThreadWatchInfo>::iterator CModuleSysWatchPriv::GivingWay(bool bHitless,
                                                                         long nKept) {
  auto victim = m_mapThreadWatch.end();
  unsigned int nLeast = 0;
  for (auto it = m_mapThreadWatch.begin(); it != m_mapThreadWatch.end(); ++it) {
    const ThreadWatchInfo& info = it->second;
    if (it->first == nKept || (bHitless && info.m_nHitCnt != 0)) continue;
    const unsigned int nLoad =
        bHitless ? info.m_nTotLoad : Average(info.m_nTotLoad, info.m_nStatCnt);
    // The walk ascends: among equals the highest id, the latest to start, goes.
    if (victim == m_mapThreadWatch.end() || nLoad <= nLeast) {
      victim = it;
      nLeast = nLoad;
    }
  }
  return victim;
}

void CModuleSysWatchPriv::GcThreadInfo() {
  const int nTick = m_nTick;
  for (auto it = m_mapThreadWatch.begin(); it != m_mapThreadWatch.end();) {
    if (it->second.m_nLastTick != nTick)
      it = m_mapThreadWatch.erase(it);
    else
      ++it;
  }
}

void CModuleSysWatchPriv::WatchSleepThread() {
  qel::CMutexLockUtil lock(&m_mutex);
  if (m_mapThreadWatch.empty()) {
    // An emptied map drops the ratio straight to 1, whereas the path below halves it step by step.
    if (m_bSleepAdjust) LogNotice(syswatch::NoticeText(syswatch::Notice::Exit), __LINE__);
    m_nSleepRatio = 1;
    m_bSleepAdjust = false;
    qel::CThreadUtil::SetSleepRatio(m_nSleepRatio);
    return;
  }
  long nTid = 0;
  qel::CThreadUtil::GetSleepThreadPid(nTid);
  auto it = m_mapThreadWatch.find(nTid);
  // Leaves the ratio alone while the window is filling. A full window stays full through calm
  // passes, which add no samples, so the ratio can step again on each of them.
  if (it == m_mapThreadWatch.end() || it->second.m_nWinCnt != kWindow) return;
  // Divides before multiplying, which rounds down early: a window sum of 44 at ratio 4 gives 8 * 4
  // = 32 and stays under the threshold, though 44 * 4 / 5 would be 35.
  const unsigned int nWeighted = it->second.m_nWinLoad / kWindow * m_nSleepRatio;
  if (nWeighted <= kRatioThreshold) {
    if (m_bSleepAdjust) LogNotice(syswatch::NoticeText(syswatch::Notice::ExitSlow), __LINE__);
    // Falls 8, 4, 2, 1 over successive judgements; the flag is cleared at the first, so the notice
    // comes once.
    m_nSleepRatio = std::max(m_nSleepRatio / 2, 1u);
    m_bSleepAdjust = false;
  } else {
    if (!m_bSleepAdjust) LogNotice(syswatch::NoticeText(syswatch::Notice::Enter), __LINE__);
    // From 1 the ratio goes to 5, as twice 1 is below the minimum, and then to 8, as 10 is above
    // the maximum.
    m_nSleepRatio = std::clamp(2 * m_nSleepRatio, kMinRaisedRatio, kMaxRatio);
    m_bSleepAdjust = true;
  }
  qel::CThreadUtil::SetSleepRatio(m_nSleepRatio);
}

// True if any sample since the entry was made was a hit, even when the average in nUsage is low.
// An unknown thread gives false and 0.
bool CModuleSysWatchPriv::IsThreadCpuOverLoad(long nTid, unsigned int& nUsage) {
  qel::CMutexLockUtil lock(&m_mutex);
  nUsage = 0;
  auto it = m_mapThreadWatch.find(nTid);
  if (it == m_mapThreadWatch.end()) return false;
  nUsage = Average(it->second.m_nTotLoad, it->second.m_nStatCnt);
  return it->second.m_nHitCnt != 0;
}

void CModuleSysWatchPriv::GetHighCpuUsageThread(long& nTid, unsigned int& nUsage) {
  qel::CMutexLockUtil lock(&m_mutex);
  nTid = 0;
  unsigned int nBest = 0;
  for (const auto& entry : m_mapThreadWatch) {
    // An entry without samples averages 0 and is never the busiest.
    const unsigned int nAvg = Average(entry.second.m_nTotLoad, entry.second.m_nStatCnt);
    // Strictly greater, so the lowest id wins a tie; with no load at all the id stays 0.
    if (nAvg > nBest) {
      nBest = nAvg;
      nTid = entry.first;
    }
  }
  nUsage = nBest;
}

void CModuleSysWatchPriv::GetThreadsCpuUsage(std::list<CSysThreadsCpuUsage>& lUsage) {
  qel::CMutexLockUtil lock(&m_mutex);
  // Samples at once when nothing is being watched. These samples stay in the map and count in
  // later passes like the loop's own.
  if (m_mapThreadWatch.empty()) {
    std::list<CThreadCpuUsageInfo> lSamples;
    CSysInfo::GetCurrProcCpuUsageInfo(lSamples);
    AddThreadsCpuUsage(lSamples);
  }
  for (const auto& entry : m_mapThreadWatch) {
    const ThreadWatchInfo& info = entry.second;
    // Appends to the caller's list without clearing it first.
    lUsage.emplace_back();
    CSysThreadsCpuUsage& usage = lUsage.back();
    usage.m_nTid = entry.first;
    usage.m_nHitCnt = info.m_nHitCnt;
    usage.m_nAvgSysLoad = Average(info.m_nTotSysLoad, info.m_nStatCnt);
    usage.m_nAvgLoad = Average(info.m_nTotLoad, info.m_nStatCnt);
    usage.m_nStatCnt = info.m_nStatCnt;
    usage.m_nTotLoad = static_cast<long>(info.m_nTotLoad);
  }
}

long CModuleSysWatchPriv::GetCurrThreadId() { return CSysInfo::GetCurrThreadId(); }
