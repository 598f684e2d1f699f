// The trace of a run: one row a second, as CSV, and kept for the plot.
// Loads are in the module's unit, hundredths of a percent of one CPU.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "syswatch-host/Readings.h"

namespace host {

struct TraceRow {
  double dElapsed;
  unsigned int nProcLoad;
  unsigned int nThrottledLoad;
  unsigned int nRatio;
  std::optional<size_t> nEntries;  // none until the module first answers
  long nBusiestTid;
  unsigned int nBusiestAvg;
  unsigned long nPasses;
  unsigned long long nWatcherCpuNs;
};

TraceRow MakeTraceRow(const MeterReading& meter, unsigned int nRatio, const SamplerState& sampler);

// The CSV header line and one row's line, without '\n'.
std::string TraceHeader();
std::string TraceLine(const TraceRow& row);

class CTraceFile {
 public:
  CTraceFile() = default;
  ~CTraceFile();

  // Creates the file and writes the header. False, with the reason, when it
  // cannot be written.
  bool Open(const std::string& strPath, std::string& strReason);
  // Writes the row (nothing when no file is open), flushed at once so that
  // the file can be watched while the run goes on. False, with the reason,
  // when it could not be written.
  bool Write(const TraceRow& row, std::string& strReason);

 private:
  CTraceFile(const CTraceFile&) = delete;
  CTraceFile& operator=(const CTraceFile&) = delete;
  bool WriteLine(const std::string& strLine, std::string& strReason);

  FILE* m_pFile = nullptr;
};

}  // namespace host
