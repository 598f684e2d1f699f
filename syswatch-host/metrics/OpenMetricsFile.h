// `simulate --openmetrics`: the run's Prometheus series, the same as `run
// --metrics` serves, written as OpenMetrics text stamped with the simulated
// times (the start given, plus virtual time), one moment every step, so
// that `promtool tsdb create-blocks-from openmetrics` loads a what-if into
// the Prometheus that watches the real fleet.
//
// The exporter's feed plus its writer, written at the end into a temporary
// file beside the one named that is put in its place once complete. Its
// series wait meanwhile in temporary files beside it too, so that a full
// disk shows at once.
#pragma once

#include <optional>
#include <string>

#include "exporter/Families.h"
#include "exporter/OpenMetrics.h"
#include "syswatch-host/common/OutputFile.h"
#include "syswatch-host/metrics/ExporterFeed.h"

namespace swhost {

class COpenMetricsFile : public CExporterFeed {
 public:
  COpenMetricsFile();
  ~COpenMetricsFile() override;  // removes a file not put in place

  // Creates the temporary file; false, with the reason naming the file said.
  bool Open(const Options& opts) override;
  void Discard() const override;

  bool Row(const TraceRow& row, std::string& strReason) override;
  // The last moment, then the whole file, put in place.
  bool End(const RunEnd& end) override;

 private:
  // As the rows' throttled_load column sums.
  double ThrottledCpuSeconds(const TraceRow& row) override;
  bool Moment(uint64_t nUs, std::string& strReason);

  COutputFile m_file;
  std::optional<swexport::COpenMetricsWriter> m_writer;  // once the file is open, beside it
  swexport::PerThread m_ePerThread = swexport::PerThread::All;
  int64_t m_nStartMs = 0;  // wall-clock time of virtual time 0
  uint64_t m_nStepUs = 0;
  std::optional<uint64_t> m_nLastMomentUs;
  uint64_t m_nLastRowUs = 0;
  double m_dThrottledCpuSeconds = 0;
};

}  // namespace swhost
