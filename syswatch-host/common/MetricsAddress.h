// The address that `run --metrics` listens on, checked as the command line
// is read (the endpoint itself is metrics/EndpointOutput.h).
#pragma once

#include <string>

namespace swhost {

// Why strText is not an address --metrics can listen on (empty when it is,
// and always a reason in a build without the exporter).
std::string CheckMetricsAddress(const std::string& strText);

}  // namespace swhost
