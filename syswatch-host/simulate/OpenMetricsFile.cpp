/*
 * Turns a simulated run into an OpenMetrics file by keeping an exporter state in step with the run
 * and sampling it. Open builds the Impl. Ratio changes, notices and table answers then only update
 * the state, while Row adds the counters and takes a moment once a step has passed. End takes the
 * closing moment, has the writer pour its series into the temporary file, and commits it. While
 * m_pImpl is null, since no file was asked for, calls do nothing and report success.
 */
#include "syswatch-host/simulate/OpenMetricsFile.h"

#if SYSWATCH_EXPORTER
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>

#include "exporter/OpenMetrics.h"
#include "exporter/State.h"
#include "syswatch-host/common/Console.h"
#include "syswatch-host/common/ExporterInput.h"
#include "syswatch-host/common/OutputFile.h"
#endif

namespace swhost {

#if SYSWATCH_EXPORTER

namespace {

// What the file holds at each moment, about: each entry of the module's
// table 4 samples of its thread (280 bytes, measured), the rest of the
// series about 800 bytes; the table holds at most 100 entries.
constexpr double kBytesPerEntry = 300;
// Both byte figures sit above the measured ones, so the estimate leans towards refusing.
constexpr double kBytesPerMoment = 1200;
constexpr double kMaxEntries = 100;
// The threads of the simulated process besides the workload's idle, busy
// and churning ones: the program's own, the throttled one, the module's.
constexpr double kOwnThreads = 5;

// Virtual time as the exporter's clock, so that an answer's age is virtual.
swexport::Clock::time_point At(uint64_t nUs) {
  return swexport::Clock::time_point(std::chrono::microseconds(nUs));
}

}  // namespace

// Members are destroyed in reverse order, so the writer, which was given the folder descriptor of
// file, goes before file does.
struct COpenMetricsFile::Impl {
  COutputFile file;
  swexport::CExporterState state;
  std::optional<swexport::COpenMetricsWriter> writer;  // once the file is open, beside it
  swexport::PerThread ePerThread = swexport::PerThread::All;
  int64_t nStartMs = 0;  // wall-clock time of virtual time 0
  uint64_t nStepUs = 0;
  std::optional<uint64_t> nLastMomentUs;
  uint64_t nLastRowUs = 0;
  double dThrottledCpuSeconds = 0;  // as the rows' throttled_load column sums

  // Samples the state at nUs under two clocks: the snapshot is taken at virtual time, and the
  // series are stamped with wall-clock milliseconds, the microseconds cut off. The moment counts
  // as made even if Add fails.
  bool Moment(uint64_t nUs, std::string& strReason) {
    nLastMomentUs = nUs;
    const swexport::Snapshot snapshot = state.Take(At(nUs));
    const int64_t nAtMs = nStartMs + static_cast<int64_t>(nUs / 1000);
    return writer->Add(swexport::MakeFamilies(snapshot, ePerThread, nAtMs), strReason);
  }
};

// With 100 entries a moment is put at 1200 + 100 * 300 = 31200 bytes, so a step of 1 s passes the
// bound after about 320,500 moments, some 3.7 days of virtual time.
bool OpenMetricsWithinBound(const Options& opts, double dSeconds, std::string& strReason) {
  if (opts.strOpenMetrics.empty()) return true;
  // Churning threads alive at once are their rate per second times their life: 120 a minute living
  // 3 s make 6.
  const double dThreads = opts.nIdleThreads + opts.nBusyThreads +
                          opts.dChurnPerMinute / 60 * opts.dChurnLife + kOwnThreads;
  const double dEntries = opts.eMetricsThreads == MetricsThreads::All
                              ? std::min(dThreads, kMaxEntries)
                          : opts.eMetricsThreads == MetricsThreads::Busiest ? 1
                                                                            : 0;
  // The 2 covers the moment at the start and the one End adds: 10 s at a step of 3 s gives 0, 3,
  // 6, 9 and 10, so floor(3.33) + 2 = 5.
  const double dMoments = std::floor(dSeconds / opts.dOpenMetricsStep) + 2;
  const double dBytes = dMoments * (kBytesPerMoment + dEntries * kBytesPerEntry);
  if (dBytes <= kMaxOpenMetricsBytes) return true;
  char szBuf[300];
  snprintf(szBuf, sizeof(szBuf),
           "--openmetrics would write about %.1f GB (%.0f threads' series every %s s for %s s), "
           "more than the %.0f GB a file may take: a longer --openmetrics-step, a shorter "
           "--duration or --metrics-threads busiest",
           dBytes / 1e9, dEntries, Decimal(opts.dOpenMetricsStep).c_str(),
           Decimal(dSeconds).c_str(), kMaxOpenMetricsBytes / 1e9);
  strReason = szBuf;
  return false;
}

COpenMetricsFile::COpenMetricsFile() = default;
COpenMetricsFile::~COpenMetricsFile() = default;

// Works on a local Impl and hands it to m_pImpl last, so a failed open leaves the object as if no
// file had been asked for.
bool COpenMetricsFile::Open(const Options& opts, std::string& strReason) {
  if (opts.strOpenMetrics.empty()) return true;
  auto pImpl = std::make_unique<Impl>();
  if (!pImpl->file.OpenReplacing(opts.strOpenMetrics, "OpenMetrics file", strReason)) return false;
  pImpl->writer.emplace(pImpl->file.FolderFd());
  pImpl->ePerThread = PerThreadOf(opts.eMetricsThreads);
  const double dStart =
      opts.dOpenMetricsStart
          ? *opts.dOpenMetricsStart
          : std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  pImpl->nStartMs = std::llround(dStart * 1000);
  pImpl->nStepUs = static_cast<uint64_t>(std::llround(opts.dOpenMetricsStep * 1e6));
  m_pImpl = std::move(pImpl);
  return true;
}

void COpenMetricsFile::Discard() const {
  if (m_pImpl) m_pImpl->file.Discard();
}

bool COpenMetricsFile::Row(const TraceRow& row, std::string& strReason) {
  if (!m_pImpl) return true;
  Impl& impl = *m_pImpl;
  const uint64_t nUs = static_cast<uint64_t>(std::llround(row.dElapsed * 1e6));
  // A load of 10000 is one whole CPU: 2500 over a row of 1 s adds 0.25 CPU seconds. The time
  // difference is unsigned, so rows must come in time order.
  impl.dThrottledCpuSeconds += row.nThrottledLoad / 10000.0 * (nUs - impl.nLastRowUs) / 1e6;
  impl.nLastRowUs = nUs;
  // The counters go in before the moment below, which would otherwise show those of the row
  // before. Rows that make no moment still count here.
  impl.state.OnCounters(impl.dThrottledCpuSeconds, row.nPasses, row.nWatcherCpuNs / 1e9);
  // The step runs from the last moment made, not from a fixed grid: with rows each second and a
  // step of 1.5 s, moments fall at 0, 2 and 4 s. The first row makes one at once.
  if (impl.nLastMomentUs && nUs < *impl.nLastMomentUs + impl.nStepUs) return true;
  if (impl.Moment(nUs, strReason)) return true;
  strReason = impl.file.Name() + ": " + strReason;
  return false;
}

void COpenMetricsFile::RatioChange(uint64_t, unsigned int, unsigned int nTo) {
  if (m_pImpl) m_pImpl->state.OnSleepRatio(nTo);
}

void COpenMetricsFile::Notice(uint64_t, const std::string& strText) {
  if (m_pImpl) m_pImpl->state.OnLogText(strText);
}

// An answer of NoModule is not passed on, so the state keeps what it had. The answer carries its
// own virtual time, from which a later snapshot can tell its age.
void COpenMetricsFile::Table(uint64_t nAtUs, const TableAnswer& answer) {
  if (m_pImpl && answer.eStatus != TableAnswer::Status::NoModule)
    m_pImpl->state.OnTable(ReadingOf(answer), At(nAtUs));
}

// The steps are chained so that the first failure stops the rest and nothing incomplete is
// committed. A run without rows has an empty nLastMomentUs, which equals no time, so it still gets
// its closing moment. The reason is printed here because End has no parameter to return it.
bool COpenMetricsFile::End(const RunEnd& end) {
  if (!m_pImpl) return true;
  if (!end.bComplete) return false;
  Impl& impl = *m_pImpl;
  std::string strReason;
  // The end's moment, unless the last row made it already.
  const bool bWritten =
      (impl.nLastMomentUs == end.nElapsedUs || impl.Moment(end.nElapsedUs, strReason)) &&
      impl.writer->Finish(
          [&impl](const char* pData, size_t nSize, std::string& strWhy) {
            return impl.file.Write(pData, nSize, strWhy);
          },
          strReason) &&
      impl.file.Commit(strReason);
  if (bWritten) return true;
  Say("cannot write " + impl.file.Name() + ": " + strReason);
  impl.file.Discard();
  return false;
}

#else  // built without the exporter

bool OpenMetricsWithinBound(const Options&, double, std::string&) { return true; }
struct COpenMetricsFile::Impl {};
COpenMetricsFile::COpenMetricsFile() = default;
COpenMetricsFile::~COpenMetricsFile() = default;
bool COpenMetricsFile::Open(const Options&, std::string&) { return true; }
void COpenMetricsFile::Discard() const {}
bool COpenMetricsFile::Row(const TraceRow&, std::string&) { return true; }
void COpenMetricsFile::RatioChange(uint64_t, unsigned int, unsigned int) {}
void COpenMetricsFile::Notice(uint64_t, const std::string&) {}
void COpenMetricsFile::Table(uint64_t, const TableAnswer&) {}
bool COpenMetricsFile::End(const RunEnd&) { return true; }

#endif

}  // namespace swhost
