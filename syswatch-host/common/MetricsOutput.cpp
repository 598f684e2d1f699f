/*
 * Makes metrics outputs through a function looked up in a plug-in, or says why there is none when
 * built without the exporter.
 */
#include "syswatch-host/common/MetricsOutput.h"

#include "syswatch-host/common/Console.h"
#include "syswatch-host/common/Plugin.h"

namespace swhost {

#if SYSWATCH_EXPORTER

using MakeFn = IMetricsOutput* (*)(MetricsKind eKind);

std::unique_ptr<IMetricsOutput> MakeMetricsOutput(MetricsKind eKind) {
  // Being static, a failed load is remembered too: later calls return null without retrying.
  static const auto pfnMake =
      reinterpret_cast<MakeFn>(LoadPluginEntry(kMetricsPluginFile, kMetricsPluginEntry, "metrics"));
  return std::unique_ptr<IMetricsOutput>(pfnMake ? pfnMake(eKind) : nullptr);
}

#else  // built without the exporter

std::unique_ptr<IMetricsOutput> MakeMetricsOutput(MetricsKind) {
  Say(kWithoutExporter);
  return nullptr;
}

#endif

}  // namespace swhost
