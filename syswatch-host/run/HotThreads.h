// `run --hot-threads FILE`: each time the module names a new busiest thread,
// and once at the end, the busiest threads of its table (--hot-threads-top)
// are sampled for a second on a thread of this program's own, "HotThreads",
// and their folded stacks appended to FILE. The live view shows the busiest
// thread's hottest frames from the last sampling.
//
// The main thread hands it the poller's answers; the sampling never asks
// the module and holds no lock of it, so it goes on through the module's
// busy passes and its stop.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "syswatch-host/common/Options.h"
#include "syswatch-host/common/Readings.h"

namespace swhost {

class CHotThreads {
 public:
  CHotThreads();
  ~CHotThreads();  // a sampling under way ends first

  // Checks that the sampler may take its signal and opens the file, as opts
  // say (nothing without --hot-threads); false, having said why, when not.
  bool Start(const Options& opts);
  // The poller's last answer: a busiest thread other than the last one
  // sampled queues a sampling of the table's busiest threads.
  void Observe(const std::optional<TableAnswer>& answer);
  // The line of the live view: the busiest thread's hottest frames; none
  // without --hot-threads.
  std::optional<std::string> HotFrames();
  // Samples the last answer's busiest threads once more, waits for it and
  // closes the file; false when a write failed (said once).
  bool Finish();

 private:
  CHotThreads(const CHotThreads&) = delete;
  CHotThreads& operator=(const CHotThreads&) = delete;
  struct Impl;
  std::unique_ptr<Impl> m_pImpl;  // null unless sampling
};

}  // namespace swhost
