// `simulate --openmetrics`: the run's Prometheus series, the same as `run
// --metrics` serves, written as OpenMetrics text stamped with the simulated
// times (the start given, plus virtual time), one moment every step, so
// that `promtool tsdb create-blocks-from openmetrics` loads a what-if into
// the Prometheus that watches the real fleet.
//
// The file is an output of the run: it is fed as `run`'s endpoint is (the
// ratio's changes, the module's notices and answers, each row's counters)
// and written at the end, into a temporary file beside the one named that
// is put in its place once complete. Its series wait meanwhile in temporary
// files beside it too, so that a full disk shows at once.
#pragma once

#include <memory>
#include <string>

#include "syswatch-host/common/Options.h"
#include "syswatch-host/common/Output.h"

namespace swhost {

// The most bytes the file of one run may be estimated at: a larger one is
// refused before the run.
constexpr double kMaxOpenMetricsBytes = 1e10;

// Whether the file that opts ask for over dSeconds of virtual time is
// estimated within kMaxOpenMetricsBytes; false, with the refusal, when not.
bool OpenMetricsWithinBound(const Options& opts, double dSeconds, std::string& strReason);

class COpenMetricsFile : public IRunOutput {
 public:
  COpenMetricsFile();
  ~COpenMetricsFile() override;  // removes a file not put in place

  // Creates the temporary file, as opts say (nothing without --openmetrics).
  // False, with the reason naming the file, when it cannot.
  bool Open(const Options& opts, std::string& strReason);
  // Removes the file not yet put in place; callable from another thread.
  void Discard() const;

  bool Row(const TraceRow& row, std::string& strReason) override;
  void RatioChange(uint64_t nAtUs, unsigned int nFrom, unsigned int nTo) override;
  void Notice(uint64_t nAtUs, const std::string& strText) override;
  void Table(uint64_t nAtUs, const TableAnswer& answer) override;
  // The last moment, then the whole file, put in place.
  bool End(const RunEnd& end) override;

 private:
  COpenMetricsFile(const COpenMetricsFile&) = delete;
  COpenMetricsFile& operator=(const COpenMetricsFile&) = delete;
  struct Impl;
  std::unique_ptr<Impl> m_pImpl;  // null unless asked for
};

}  // namespace swhost
