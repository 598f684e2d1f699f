// The outputs that the exporter makes: `run --metrics`'s endpoint and
// `simulate --openmetrics`'s file, each the exporter's feed (CExporterFeed,
// metrics/) plus a server or a writer. They live in a plug-in of this
// program (kMetricsPluginFile), loaded only when one is asked for, so that
// every other run maps none of the exporter's libraries (prometheus-cpp, the
// web server, OpenSSL, yaml-cpp): one program, and the memory of one
// without the exporter.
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

// The plug-in, found as the module is (beside the program, or installed
// with the module), and the function it holds.
inline constexpr char kMetricsPluginFile[] = "libsyswatch-host-metrics.so";
inline constexpr char kMetricsPluginEntry[] = "SysWatchHostMetricsOutput";
// What a program built without the exporter says of the metrics outputs.
inline constexpr char kWithoutExporter[] =
    "this syswatch-host is built without the exporter (prometheus-cpp)";

// The output of that kind, the plug-in loaded at the first call and kept
// until the program ends; null, having said in one line why (the plug-in or
// a library it needs, named, cannot be loaded), when it cannot be had.
std::unique_ptr<IMetricsOutput> MakeMetricsOutput(MetricsKind eKind);

}  // namespace swhost
