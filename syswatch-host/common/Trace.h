// The trace of a run: one row a second, as CSV, into the file asked for and,
// for the plot, into a temporary one (rows are never kept in memory).
// Loads are in the module's unit, hundredths of a percent of one CPU.
// The trace is an output of the run: it takes the rows and, at the end, is
// put in place.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "syswatch-host/common/Output.h"
#include "syswatch-host/common/OutputFile.h"
#include "syswatch-host/common/Row.h"

namespace swhost {

class CTraceFile : public IRunOutput {
 public:
  CTraceFile() = default;
  ~CTraceFile() override;  // removes a temporary file not put in place

  // Write, the reason naming the file.
  bool Row(const TraceRow& row, std::string& strReason) override;
  // Commit once every row was written; says why when it cannot.
  bool End(const RunEnd& end) override;

  // Creates the file and writes the header. False, with the reason, when it
  // cannot be written. The file that standard output or error is open on is
  // written through that descriptor, at its offset (and O_APPEND), after
  // what is there: never emptied or overwritten.
  bool Open(const std::string& strPath, std::string& strReason);
  // The same, but a regular file (or none) at strPath is left as it is until
  // Commit: the rows go into a temporary file beside it (".NAME.XXXXXX", NAME
  // cut short when that would be too long a name). A symbolic link stays
  // one, also a dangling one: the file it points to is written. Anything
  // else (a FIFO, standard output's file) is written directly, as Open does.
  bool OpenReplacing(const std::string& strPath, std::string& strReason);
  // Puts the temporary file in the named one's place (nothing to do when it
  // was written directly). False, with the reason, when it cannot; the
  // temporary file is then removed.
  bool Commit(std::string& strReason) { return m_file.Commit(strReason); }
  // Removes the temporary file not yet committed (the destructor does too);
  // callable from another thread while rows are written.
  void Discard() const { m_file.Discard(); }
  // True when rows go into a temporary file, not the named one.
  bool Replacing() const { return m_file.Replacing(); }
  // 1 or 2 when rows go to standard output or error, else 0.
  int StandardStream() const { return m_file.StandardStream(); }
  // The same into an unnamed temporary file, to be read back.
  bool OpenTemporary(std::string& strReason);
  // What the file is, as a message names it: "trace 'PATH'".
  const std::string& Name() const { return m_file.Name(); }
  // Writes the row (nothing when no file is open), flushed at once so that
  // the file can be watched while the run goes on. False, with the reason,
  // when it could not be written.
  bool Write(const TraceRow& row, std::string& strReason);
  // The file from its start, header first, to be read back; null when none
  // is open or it cannot be read.
  FILE* ReadBack() { return m_file.ReadBack(); }

 private:
  CTraceFile(const CTraceFile&) = delete;
  CTraceFile& operator=(const CTraceFile&) = delete;
  bool WriteLine(const std::string& strLine, std::string& strReason);

  COutputFile m_file;
};

}  // namespace swhost
