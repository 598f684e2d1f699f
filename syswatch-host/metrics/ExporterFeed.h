// The exporter's one feed from a run of `run` or `simulate`: an output that
// owns the exporter state and hands it each row's counters, each change of
// the ratio, each notice and each answer of the module, in the order the
// run's outputs get them. The endpoint (CEndpointOutput) is this feed plus
// the server, the OpenMetrics file (COpenMetricsFile) this feed plus its
// writer.
#pragma once

#include <cstdint>
#include <string>

#include "exporter/State.h"
#include "syswatch-host/common/MetricsOutput.h"

namespace swhost {

class CExporterFeed : public IMetricsOutput {
 public:
  bool Row(const TraceRow& row, std::string& strReason) override;
  void RatioChange(uint64_t nAtUs, unsigned int nFrom, unsigned int nTo) override;
  void Notice(uint64_t nAtUs, const std::string& strText) override;
  void Table(uint64_t nAtUs, const TableAnswer& answer) override;

 protected:
  enum class Time {
    Real,     // run: an answer is as old as the clock says (TableAnswer::at)
    Virtual,  // simulate: the clock's epoch is the run's time 0
  };
  // The state starts from the ratio in force.
  explicit CExporterFeed(Time eTime);

  swexport::CExporterState& State() { return m_state; }
  // Virtual time nUs as the exporter's clock.
  static swread::Clock::time_point At(uint64_t nUs);
  // The throttled thread's CPU time in seconds as of the row.
  virtual double ThrottledCpuSeconds(const TraceRow& row) = 0;

 private:
  const Time m_eTime;
  swexport::CExporterState m_state;
};

}  // namespace swhost
