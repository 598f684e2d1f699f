// Which per-thread series a host exports: the table's entries are at most
// 100, but thread ids churn, and some users want none of them. Apart from
// the series, so that a host's command line names it without them.
#pragma once

namespace swexport {

enum class PerThread { All, Busiest, None };

}  // namespace swexport
