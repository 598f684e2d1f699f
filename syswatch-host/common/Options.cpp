#include "syswatch-host/common/Options.h"

namespace swhost {

std::vector<OutputFileOption> OutputFileOptions(const Options& opts) {
  return {{"--trace", "trace", &opts.strTrace},
          {"--plot", "plot", &opts.strPlot},
          {"--openmetrics", "OpenMetrics file", &opts.strOpenMetrics}};
}

}  // namespace swhost
