// The trace of a run: one row a second, as CSV, into the file asked for and,
// for the plot, into a temporary one (rows are never kept in memory).
// Loads are in the module's unit, hundredths of a percent of one CPU.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "syswatch-host/Readings.h"

namespace swhost {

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
  unsigned int nThrottledDemand;  // what it asks for before throttling
};

TraceRow MakeTraceRow(const MeterReading& meter, unsigned int nRatio, const PollerState& poller);

// The CSV header line and one row's line, without '\n'.
std::string TraceHeader();
std::string TraceLine(const TraceRow& row);

// Opens strPath for writing, created or emptied, without ever waiting: a
// FIFO with no reader is refused. The descriptor, or -1 with the reason.
int CreateOutput(const std::string& strPath, std::string& strReason);

class CTraceFile {
 public:
  CTraceFile() = default;
  ~CTraceFile();

  // Creates the file and writes the header. False, with the reason, when it
  // cannot be written.
  bool Open(const std::string& strPath, std::string& strReason);
  // The same into an unnamed temporary file, to be read back.
  bool OpenTemporary(std::string& strReason);
  // What the file is, as a message names it: "trace 'PATH'".
  const std::string& Name() const { return m_strName; }
  // Writes the row (nothing when no file is open), flushed at once so that
  // the file can be watched while the run goes on. False, with the reason,
  // when it could not be written.
  bool Write(const TraceRow& row, std::string& strReason);
  // The file from its start, header first, to be read back; null when none
  // is open or it cannot be read.
  FILE* ReadBack();

 private:
  CTraceFile(const CTraceFile&) = delete;
  CTraceFile& operator=(const CTraceFile&) = delete;
  bool WriteLine(const std::string& strLine, std::string& strReason);

  bool Start(FILE* pFile, std::string& strReason);

  FILE* m_pFile = nullptr;
  std::string m_strName;
};

}  // namespace swhost
