// `run --metrics`: the exporter's endpoint, one of the run's outputs. It is
// started before the module, so that an address or web configuration that
// cannot be used ends the run before anything else; from then on it is fed
// the ratio's changes, the module's notices, each second's counters and the
// monitor poller's last answer, and a scrape is served from what it was fed.
#pragma once

#include <memory>
#include <string>

#include "syswatch-host/common/MonitorPoller.h"
#include "syswatch-host/common/Options.h"
#include "syswatch-host/common/Output.h"

namespace swhost {

class CRunMetrics : public IRunOutput {
 public:
  CRunMetrics();
  ~CRunMetrics() override;  // stops serving

  // Reads the web configuration and listens, as opts say (nothing without
  // --metrics); false, having said why, when it cannot.
  bool Start(const Options& opts);
  // Where the table and the throttled thread's CPU time come from, once the
  // module runs; both outlive this.
  void Watch(CMonitorPoller& poller, long nThrottledTid);

  bool Row(const TraceRow& row, std::string& strReason) override;
  void RatioChange(uint64_t nAtUs, unsigned int nFrom, unsigned int nTo) override;
  void Notice(uint64_t nAtUs, const std::string& strText) override;

 private:
  CRunMetrics(const CRunMetrics&) = delete;
  CRunMetrics& operator=(const CRunMetrics&) = delete;
  struct Impl;
  std::unique_ptr<Impl> m_pImpl;  // null unless serving
};

}  // namespace swhost
