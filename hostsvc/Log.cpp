#include "hostsvc/Log.h"

#include <sys/time.h>
#include <time.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "hostsvc/CallCount.h"
#include "hostsvc/Mutex.h"
#include "hostsvc/StreamWriter.h"

namespace hostsvc {

namespace {

// Taken by a log call, so after any lock its caller holds (the module's).
CMutex g_logMutex;
LogSink g_sink SYSWATCH_GUARDED_BY(g_logMutex);
// True while this thread runs the sink, which holds g_logMutex.
thread_local bool t_bInSink = false;

// Queued, never waited for: the module's thread logs with its lock held.
void WriteToStderr(const LogRecord& record) {
  std::string strLine = FormatLogLine(record);
  strLine += '\n';
  CStreamWriter::Standard(2).Queue(strLine);
}

}  // namespace

void Emit(const LogRecord& record) {
  if (t_bInSink) {
    WriteToStderr({record.eLevel, record.strText + " [logged inside the log sink]", record.pszFile,
                   record.nLine});
    return;
  }
  CMutexLock lock(&g_logMutex);
  if (g_sink) {
    CThreadFlag inSink(t_bInSink);
    g_sink(record);
    return;
  }
  WriteToStderr(record);
}

void SetLogSink(LogSink sink) {
  if (t_bInSink) {
    WriteToStderr({qel::QEL_LOG_ERROR, "SetLogSink inside the log sink: refused", nullptr, 0});
    return;
  }
  CMutexLock lock(&g_logMutex);
  g_sink = std::move(sink);
}

std::string FormatLogLine(const LogRecord& record) {
  timeval tv;
  gettimeofday(&tv, nullptr);
  tm tmLocal;
  localtime_r(&tv.tv_sec, &tmLocal);
  char szTime[32];
  strftime(szTime, sizeof(szTime), "%Y-%m-%d %H:%M:%S", &tmLocal);
  char szHead[64];
  // Milliseconds are cut, not rounded, and zero-padded: 45678 microseconds print as .045.
  snprintf(szHead, sizeof(szHead), "%s.%03ld L%d ", szTime, static_cast<long>(tv.tv_usec / 1000),
           static_cast<int>(record.eLevel));
  std::string strLine = szHead + record.strText;
  if (record.pszFile) {
    const char* pszBase = strrchr(record.pszFile, '/');
    strLine += " (";
    strLine += pszBase ? pszBase + 1 : record.pszFile;
    strLine += ':' + std::to_string(record.nLine) + ')';
  }
  return strLine;
}

}  // namespace hostsvc

namespace qel {

void CLogMessage::log(QelLogLevel eLevel, const char* pszFile, int nLine, const char* pszFormat,
                      ...) {
  // Most messages fit the stack buffer; a longer one is formatted again
  // into a string of its size.
  char szBuf[1024];
  va_list args, argsCopy;
  va_start(args, pszFormat);
  // The first vsnprintf uses up args, so a second pass needs its own copy.
  va_copy(argsCopy, args);
  const int n = vsnprintf(szBuf, sizeof(szBuf), pszFormat, args);
  va_end(args);
  std::string strText;
  // A negative n (a formatting error) turns huge in the cast and fails the next test too, leaving
  // the text empty. At n = 1024 the buffer held only 1023 characters and the terminator, so that
  // length is formatted again.
  if (static_cast<size_t>(n) < sizeof(szBuf)) {
    strText.assign(szBuf, static_cast<size_t>(n));
  } else if (n > 0) {
    strText.resize(static_cast<size_t>(n));
    vsnprintf(&strText[0], strText.size() + 1, pszFormat, argsCopy);
  }
  va_end(argsCopy);
  hostsvc::Emit({eLevel, strText, pszFile, nLine});
}

void CLogMessage::WriteLogMessage(const std::string& strText, QelLogLevel eLevel) {
  hostsvc::Emit({eLevel, strText, nullptr, 0});
}

}  // namespace qel

void hostsvc::WarnHost(const std::string& strText) {
  Emit({qel::QEL_LOG_WARN, strText, nullptr, 0});
}
