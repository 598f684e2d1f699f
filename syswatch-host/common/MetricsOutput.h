// The outputs that the exporter makes: `run --metrics`'s endpoint and
// `simulate --openmetrics`'s file, each the exporter's feed (CExporterFeed,
// metrics/) plus a server or a writer. A run makes one only when it is
// asked for.
#pragma once

#include <memory>

#include "syswatch-host/common/Options.h"
#include "syswatch-host/common/Output.h"

namespace swhost {

enum class MetricsKind { Endpoint, OpenMetricsFile };

class IMetricsOutput : public IRunOutput {
 public:
  // Listens (the endpoint, which then says its URL) or creates the
  // temporary file, as opts say; false, having said why, when it cannot.
  virtual bool Open(const Options& opts) = 0;
  // Removes a file not yet put in place; callable from another thread.
  virtual void Discard() const {}
};

// The output of that kind; null, having said why, when it cannot be had.
std::unique_ptr<IMetricsOutput> MakeMetricsOutput(MetricsKind eKind);

}  // namespace swhost
