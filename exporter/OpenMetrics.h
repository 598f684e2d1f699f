// A file of OpenMetrics text with timestamps, made from the exporter's
// families at many moments (a simulated run, for instance), in the form that
// `promtool tsdb create-blocks-from openmetrics` reads: each family once,
// with all its samples in time order, then "# EOF".
//
// The samples of each family wait in an unnamed temporary file of their own
// until Finish, so that memory stays flat however long the run; each is
// emptied once copied, so that the disk holds little more than the file.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "prometheus/metric_family.h"

namespace swexport {

class COpenMetricsWriter {
 public:
  // nFolderFd, when not -1, is the folder (a descriptor, O_PATH too, that the
  // caller keeps open) where the temporary files go: beside the file that
  // Finish writes, on its file system, so that a full disk or a file size
  // limit shows in Add. Else, or when that folder takes none, they go into
  // the system's temporary folder.
  explicit COpenMetricsWriter(int nFolderFd = -1) : m_nFolderFd(nFolderFd) {}
  ~COpenMetricsWriter();

  // The families of one moment, each sample stamped (timestamp_ms); moments
  // come in time order. False, with the reason, when a temporary file could
  // not be made or written.
  bool Add(const std::vector<prometheus::MetricFamily>& lFamilies, std::string& strReason);
  // Where Finish writes: false, with the reason, when it cannot.
  using Sink = std::function<bool(const char* pData, std::size_t nSize, std::string& strReason)>;
  // Writes every family and "# EOF" to write. False, with the reason, when a
  // write failed.
  bool Finish(const Sink& write, std::string& strReason);
  // The same into out.
  bool Finish(std::FILE* out, std::string& strReason);

 private:
  COpenMetricsWriter(const COpenMetricsWriter&) = delete;
  COpenMetricsWriter& operator=(const COpenMetricsWriter&) = delete;

  struct Family {
    std::string strName;  // as OpenMetrics names it: a counter without "_total"
    std::string strHelp;
    prometheus::MetricType eType;
    std::FILE* pSamples;
  };
  Family* Find(const prometheus::MetricFamily& family, std::string& strReason);
  // A new unnamed temporary file, read and written; null, with errno, when none.
  std::FILE* Temporary() const;

  const int m_nFolderFd;
  std::vector<Family> m_families;  // in the order they first appeared
};

// One sample line (without '\n'): name, labels escaped as the text formats
// require, value, and the timestamp in seconds.
std::string OpenMetricsSample(const std::string& strName, const prometheus::ClientMetric& metric,
                              double dValue);

// The families of one moment as OpenMetrics text, for a scrape that asks
// for it: the same families and names as the file's, no timestamps, "# EOF".
std::string OpenMetricsText(const std::vector<prometheus::MetricFamily>& lFamilies);

}  // namespace swexport
