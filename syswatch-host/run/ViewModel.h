// What the live view and the plain lines show for given readings: text
// only, no terminal, so that it can be checked as it is.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "syswatch-host/common/RatioHistory.h"
#include "syswatch-host/common/Readings.h"

namespace swhost {

struct ViewInput {
  MeterReading meter;
  std::optional<double> dDuration;
  unsigned int nRatio = 1;
  std::optional<RatioChange> lastChange;
  PollerState poller;
  Clock::time_point now;                 // for the age of the answer and of the wait
  std::vector<std::string> vecLogLines;  // the last of them are shown
  // With --hot-threads: the busiest thread's hottest frames, last sampled.
  std::optional<std::string> hotFrames;
};

// How many of the last log lines the screen shows.
constexpr size_t kLogLinesShown = 4;

// The column heads of the table's rows.
extern const char kTableHead[];

// A question that has waited this long is shown as waiting.
constexpr double kWaitShownSeconds = 0.5;

// The screen, one string per line, at most nHeight lines: the table keeps
// what room the header and the log leave it.
std::vector<std::string> ScreenLines(const ViewInput& input, size_t nHeight);

// The plain line of one second.
std::string PlainLine(const ViewInput& input);

// What the "SysWatch" thread cost: its CPU time, per pass and as a share of
// one CPU over the run.
std::string WatcherCost(const MeterReading& meter);

// A load in the module's unit as a percent of one CPU: 5520 -> "55.20 %".
std::string Percent(unsigned int nLoad);

}  // namespace swhost
