#include "syswatch-host/common/MetricsOutput.h"

#include "syswatch-host/common/Console.h"

namespace swhost {

#if !SYSWATCH_EXPORTER
std::unique_ptr<IMetricsOutput> MakeMetricsOutput(MetricsKind) {
  Say("this syswatch-host is built without the exporter (prometheus-cpp)");
  return nullptr;
}
#endif

}  // namespace swhost
