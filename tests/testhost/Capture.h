// Collects what the module hands to the host while a test runs: log
// records, sleep ratios set, messages transmitted.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "hostsvc/Log.h"
#include "hostsvc/MsgTransmit.h"
#include "hostsvc/Throttle.h"

namespace testhost {

class LogCapture {
 public:
  LogCapture() {
    hostsvc::SetLogSink([this](const hostsvc::LogRecord& record) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_lRecords.push_back(record);
    });
  }
  ~LogCapture() { hostsvc::SetLogSink(nullptr); }

  std::vector<hostsvc::LogRecord> Records() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lRecords;
  }
  // Records with this exact text.
  int Count(const std::string& strText) {
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    for (const hostsvc::LogRecord& record : m_lRecords) n += record.strText == strText;
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lRecords.clear();
  }

 private:
  std::mutex m_mutex;
  std::vector<hostsvc::LogRecord> m_lRecords;
};

class RatioCapture {
 public:
  RatioCapture() {
    hostsvc::SetSleepRatioListener([this](unsigned int nRatio) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_lRatios.push_back(nRatio);
    });
  }
  ~RatioCapture() { hostsvc::SetSleepRatioListener(nullptr); }

  std::vector<unsigned int> Ratios() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lRatios;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lRatios.clear();
  }

 private:
  std::mutex m_mutex;
  std::vector<unsigned int> m_lRatios;
};

// Listens on the default transmitter.
class SentCapture {
 public:
  SentCapture() {
    hostsvc::DefaultMsgTransmit().SetListener([this](const hostsvc::SentMsg& msg) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_lSent.push_back(msg);
      return true;
    });
  }
  ~SentCapture() { hostsvc::DefaultMsgTransmit().SetListener(nullptr); }

  std::vector<hostsvc::SentMsg> Sent() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lSent;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lSent.clear();
  }

 private:
  std::mutex m_mutex;
  std::vector<hostsvc::SentMsg> m_lSent;
};

}  // namespace testhost
