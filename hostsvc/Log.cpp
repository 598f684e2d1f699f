#include "hostsvc/Log.h"

#include <sys/time.h>
#include <time.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "host/Mutex.h"

namespace hostsvc {

namespace {

// Taken by a log call, so after any lock its caller holds (the module's).
CMutex g_logMutex;
LogSink g_sink SYSWATCH_GUARDED_BY(g_logMutex);

}  // namespace

void Emit(const LogRecord& record) {
  CMutexLock lock(&g_logMutex);
  if (g_sink) {
    g_sink(record);
    return;
  }
  std::string strLine = FormatLogLine(record);
  strLine += '\n';
  fwrite(strLine.data(), 1, strLine.size(), stderr);
}

void SetLogSink(LogSink sink) {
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
  snprintf(szHead, sizeof(szHead), "%s.%03ld L%d ", szTime,
           static_cast<long>(tv.tv_usec / 1000), static_cast<int>(record.eLevel));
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

void CLogMessage::log(QelLogLevel eLevel, const char* pszFile, int nLine,
                      const char* pszFormat, ...) {
  char szBuf[1024];
  va_list args;
  va_start(args, pszFormat);
  int n = vsnprintf(szBuf, sizeof(szBuf), pszFormat, args);
  va_end(args);
  hostsvc::Emit({eLevel, n < 0 ? std::string() : std::string(szBuf), pszFile, nLine});
}

void CLogMessage::WriteLogMessage(const std::string& strText, QelLogLevel eLevel) {
  hostsvc::Emit({eLevel, strText, nullptr, 0});
}

}  // namespace qel
