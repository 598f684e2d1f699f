/*
 * Checks a listen address by running the exporter's own parser and keeping only its error text; a
 * build without the exporter refuses every address with one fixed reason.
 */
#include "syswatch-host/common/MetricsAddress.h"

#if SYSWATCH_EXPORTER
#include "exporter/ListenAddress.h"
#else
#include "syswatch-host/common/MetricsOutput.h"
#endif

namespace swhost {

#if SYSWATCH_EXPORTER

std::string CheckMetricsAddress(const std::string& strText) {
  swexport::ListenAddress address;
  std::string strError;
  return swexport::ParseListenAddress(strText, address, strError) ? std::string() : strError;
}

#else  // built without the exporter

std::string CheckMetricsAddress(const std::string&) { return kWithoutExporter; }

#endif

}  // namespace swhost
