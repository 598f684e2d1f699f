/*
 * Turns a run in virtual time into an OpenMetrics file. Open() must succeed first, as it creates
 * the writer; Row() then feeds the state and adds a snapshot when a step has passed, and End()
 * adds the last one, has the writer emit its text into the file and commits it.
 */
#include "syswatch-host/metrics/OpenMetricsFile.h"

#include <chrono>
#include <cmath>

#include "syswatch-host/common/Console.h"

namespace swhost {

COpenMetricsFile::COpenMetricsFile() : CExporterFeed(Time::Virtual) {}

COpenMetricsFile::~COpenMetricsFile() = default;

bool COpenMetricsFile::Open(const Options& opts) {
  std::string strReason;
  if (!m_file.OpenReplacing(opts.strOpenMetrics, "OpenMetrics file", strReason)) {
    Say("cannot write " + strReason);
    return false;
  }
  m_writer.emplace(m_file.FolderFd());
  m_ePerThread = opts.eMetricsThreads;
  const double dStart =
      opts.dOpenMetricsStart
          ? *opts.dOpenMetricsStart
          : std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  m_nStartMs = std::llround(dStart * 1000);
  m_nStepUs = static_cast<uint64_t>(std::llround(opts.dOpenMetricsStep * 1e6));
  return true;
}

void COpenMetricsFile::Discard() const { m_file.Discard(); }

// Adds the load times the time since the last row, so it must run once per row, in order: a load
// of 2500 over 2 s adds 0.5 s.
double COpenMetricsFile::ThrottledCpuSeconds(const TraceRow& row) {
  const uint64_t nUs = static_cast<uint64_t>(std::llround(row.dElapsed * 1e6));
  m_dThrottledCpuSeconds += row.nThrottledLoad / 10000.0 * (nUs - m_nLastRowUs) / 1e6;
  m_nLastRowUs = nUs;
  return m_dThrottledCpuSeconds;
}

bool COpenMetricsFile::Moment(uint64_t nUs, std::string& strReason) {
  m_nLastMomentUs = nUs;
  const swexport::Snapshot snapshot = State().Take(At(nUs));
  const int64_t nAtMs = m_nStartMs + static_cast<int64_t>(nUs / 1000);
  return m_writer->Add(swexport::MakeFamilies(snapshot, m_ePerThread, nAtMs), strReason);
}

bool COpenMetricsFile::Row(const TraceRow& row, std::string& strReason) {
  CExporterFeed::Row(row, strReason);
  const uint64_t nUs = static_cast<uint64_t>(std::llround(row.dElapsed * 1e6));
  // The step counts from the last moment taken, not from a fixed grid: with a step of 5 s and a
  // moment at 12 s, a row at 16 s only updates the state.
  if (m_nLastMomentUs && nUs < *m_nLastMomentUs + m_nStepUs) return true;
  if (Moment(nUs, strReason)) return true;
  strReason = m_file.Name() + ": " + strReason;
  return false;
}

bool COpenMetricsFile::End(const RunEnd& end) {
  if (!end.bComplete) return false;
  // The chain below stops at its first failure, so Commit() runs only after the writer has
  // finished.
  std::string strReason;
  // The end's moment, unless the last row made it already.
  const bool bWritten =
      (m_nLastMomentUs == end.nElapsedUs || Moment(end.nElapsedUs, strReason)) &&
      m_writer->Finish([this](const char* pData, size_t nSize,
                              std::string& strWhy) { return m_file.Write(pData, nSize, strWhy); },
                       strReason) &&
      m_file.Commit(strReason);
  if (bWritten) return true;
  Say("cannot write " + m_file.Name() + ": " + strReason);
  m_file.Discard();
  return false;
}

}  // namespace swhost
