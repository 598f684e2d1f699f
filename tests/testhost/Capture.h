// Collects what the module hands to the host while a test runs: log
// records, sleep ratios set, messages transmitted.
#pragma once

#include <string>
#include <vector>

#include "hostsvc/Log.h"
#include "hostsvc/MsgTransmit.h"
#include "hostsvc/Mutex.h"
#include "hostsvc/Throttle.h"

namespace testhost {

// A list that host callbacks append to on any thread while the test reads it.
// Its lock is the last one taken: a callback runs under the logger's or the
// throttle's lock, and those under the module's.
template <class T>
class Recorder {
 public:
  void Add(const T& item) {
    hostsvc::CMutexLock lock(&m_mutex);
    m_lItems.push_back(item);
  }
  std::vector<T> Items() {
    hostsvc::CMutexLock lock(&m_mutex);
    return m_lItems;
  }
  void Clear() {
    hostsvc::CMutexLock lock(&m_mutex);
    m_lItems.clear();
  }

 private:
  hostsvc::CMutex m_mutex;
  std::vector<T> m_lItems SYSWATCH_GUARDED_BY(m_mutex);
};

class LogCapture {
 public:
  LogCapture() {
    hostsvc::SetLogSink([this](const hostsvc::LogRecord& record) { m_records.Add(record); });
  }
  ~LogCapture() { hostsvc::SetLogSink(nullptr); }

  std::vector<hostsvc::LogRecord> Records() { return m_records.Items(); }
  // Records with this exact text.
  int Count(const std::string& strText) {
    int n = 0;
    for (const hostsvc::LogRecord& record : m_records.Items()) n += record.strText == strText;
    return n;
  }
  void Clear() { m_records.Clear(); }

 private:
  Recorder<hostsvc::LogRecord> m_records;
};

class RatioCapture {
 public:
  RatioCapture() {
    hostsvc::SetSleepRatioListener([this](unsigned int nRatio) { m_ratios.Add(nRatio); });
  }
  ~RatioCapture() { hostsvc::SetSleepRatioListener(nullptr); }

  std::vector<unsigned int> Ratios() { return m_ratios.Items(); }
  void Clear() { m_ratios.Clear(); }

 private:
  Recorder<unsigned int> m_ratios;
};

// Listens on the default transmitter.
using SentCapture = hostsvc::CSentRecorder;

}  // namespace testhost
