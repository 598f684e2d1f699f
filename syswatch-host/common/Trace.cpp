/*
 * Writes trace rows as CSV lines through one COutputFile; each way of opening succeeds only when
 * the header line was written too.
 */
#include "syswatch-host/common/Trace.h"

#include "syswatch-host/common/Console.h"

namespace swhost {

CTraceFile::~CTraceFile() = default;

bool CTraceFile::Open(const std::string& strPath, std::string& strReason) {
  return m_file.Open(strPath, "trace", strReason) && WriteLine(TraceHeader(), strReason);
}

bool CTraceFile::OpenReplacing(const std::string& strPath, std::string& strReason) {
  return m_file.OpenReplacing(strPath, "trace", strReason) && WriteLine(TraceHeader(), strReason);
}

bool CTraceFile::OpenTemporary(std::string& strReason) {
  return m_file.OpenTemporary("the plot's rows (a temporary file)", strReason) &&
         WriteLine(TraceHeader(), strReason);
}

bool CTraceFile::Write(const TraceRow& row, std::string& strReason) {
  // With no file open the row is dropped and this counts as success, so callers need not ask
  // first.
  return !m_file.IsOpen() || WriteLine(TraceLine(row), strReason);
}

bool CTraceFile::Row(const TraceRow& row, std::string& strReason) {
  if (Write(row, strReason)) return true;
  strReason = Name() + ": " + strReason;
  return false;
}

bool CTraceFile::End(const RunEnd& end) {
  // An incomplete run is never committed, and returns false without a message.
  if (!end.bComplete) return false;
  std::string strReason;
  if (Commit(strReason)) return true;
  Say("cannot write " + Name() + ": " + strReason);
  return false;
}

bool CTraceFile::WriteLine(const std::string& strLine, std::string& strReason) {
  // Line and newline go out in one Write call.
  const std::string strText = strLine + '\n';
  return m_file.Write(strText.data(), strText.size(), strReason);
}

}  // namespace swhost
