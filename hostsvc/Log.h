// Where the host's logger writes. One sink per process; standard error by
// default, through its writer (hostsvc/StreamWriter.h): a log call queues the
// line and never waits on standard error; a line that finds the queue full is
// dropped and counted.
#pragma once

#include <functional>
#include <string>

#include "host/QelUtil.h"

namespace hostsvc {

struct LogRecord {
  qel::QelLogLevel eLevel;
  std::string strText;
  const char* pszFile;  // null for WriteLogMessage; valid during the sink call only
  int nLine;
};

using LogSink = std::function<void(const LogRecord&)>;

// Installs a sink (an empty one restores standard error). The sink is called
// under the logger's lock, one record at a time, so SetLogSink returns once
// the running call of the old sink has ended. Inside the sink the logger's
// lock is held: a record that the sink's own thread logs meanwhile goes
// straight to standard error, marked "[logged inside the log sink]", and
// SetLogSink there is refused with a note on standard error.
void SetLogSink(LogSink sink);

// Writes one record to the sink.
void Emit(const LogRecord& record);

// How the host library tells its host of a mistake in the host's use of it
// (a call from inside a callback, a throttled thread that is none of this
// process's): one record at level 3 (QEL_LOG_WARN), through the sink.
void WarnHost(const std::string& strText);

// The line that the standard-error sink writes for a record, without '\n':
// local time, level and text, then the source location when known.
std::string FormatLogLine(const LogRecord& record);

}  // namespace hostsvc
