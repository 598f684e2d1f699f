/*
 * Pairs each output path with its option and its name in messages; the entries point into opts,
 * which must outlive them.
 */
#include "syswatch-host/common/Options.h"

namespace swhost {

std::vector<OutputFileOption> OutputFileOptions(const Options& opts) {
  return {{"--trace", "trace", &opts.strTrace},
          {"--plot", "plot", &opts.strPlot},
          {"--openmetrics", "OpenMetrics file", &opts.strOpenMetrics},
          {"--hot-threads", "hot threads", &opts.strHotThreads},
          {"--outcomes", "outcomes file", &opts.strOutcomes}};
}

}  // namespace swhost
