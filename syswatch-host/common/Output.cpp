/*
 * Passes a run's events to its outputs one at a time under a single mutex, so that they all see
 * the same order. The base class's methods do nothing and report success, so an output overrides
 * just what it uses. The first row failure is kept and stops further rows, while the other events
 * still go out.
 */
#include "syswatch-host/common/Output.h"

namespace swhost {

bool IRunOutput::Row(const TraceRow&, std::string&) { return true; }
void IRunOutput::RatioChange(uint64_t, unsigned int, unsigned int) {}
void IRunOutput::Notice(uint64_t, const std::string&) {}
void IRunOutput::Table(uint64_t, const TableAnswer&) {}
bool IRunOutput::End(const RunEnd&) { return true; }

void COutputs::Add(IRunOutput& output, std::function<void()> fnBefore) {
  hostsvc::CMutexLock lock(&m_mutex);
  m_vecOutputs.push_back({&output, std::move(fnBefore)});
}

void COutputs::Row(const TraceRow& row) {
  hostsvc::CMutexLock lock(&m_mutex);
  RowLocked(row);
}

void COutputs::Row(const MeterReading& meter, unsigned int nRatio) {
  hostsvc::CMutexLock lock(&m_mutex);
  RowLocked(MakeTraceRow(meter, nRatio, m_answer));
}

void COutputs::RowLocked(const TraceRow& row) {
  for (const Entry& entry : m_vecOutputs) {
    std::string strReason;
    // The kept reason is also the stop mark, so a failing output must give one that is not empty.
    // Outputs later in the list miss the failing row too.
    if (m_strWriteError.empty() && !entry.pOutput->Row(row, strReason)) m_strWriteError = strReason;
  }
}

void COutputs::RatioChange(uint64_t nAtUs, unsigned int nFrom, unsigned int nTo) {
  hostsvc::CMutexLock lock(&m_mutex);
  for (const Entry& entry : m_vecOutputs) entry.pOutput->RatioChange(nAtUs, nFrom, nTo);
}

void COutputs::Notice(uint64_t nAtUs, const std::string& strText) {
  hostsvc::CMutexLock lock(&m_mutex);
  for (const Entry& entry : m_vecOutputs) entry.pOutput->Notice(nAtUs, strText);
}

void COutputs::Table(uint64_t nAtUs, const TableAnswer& answer) {
  hostsvc::CMutexLock lock(&m_mutex);
  // Kept for the rows made from meter readings; until the first answer they get none.
  m_answer = answer;
  for (const Entry& entry : m_vecOutputs) entry.pOutput->Table(nAtUs, answer);
}

bool COutputs::End(RunEnd end) {
  hostsvc::CMutexLock lock(&m_mutex);
  // Replaces whatever the caller set.
  end.bComplete = m_strWriteError.empty();
  for (auto it = m_vecOutputs.rbegin(); it != m_vecOutputs.rend(); ++it) {
    if (it->fnBefore) it->fnBefore();
    // Outputs added before the failing one get no End.
    if (!it->pOutput->End(end)) return false;
  }
  return true;
}

std::string COutputs::WriteError() {
  hostsvc::CMutexLock lock(&m_mutex);
  return m_strWriteError;
}

}  // namespace swhost
