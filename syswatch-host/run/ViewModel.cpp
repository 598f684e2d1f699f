/*
 * Turns one ViewInput into text, either a whole screen or a single plain line, without reading a
 * clock or keeping state between calls. ScreenLines builds the header lines and the log first,
 * then gives the table the height those leave. Ages and waits are measured against the input's own
 * `now`, so the same input gives the same text. The poller's answer may be absent, and its status
 * must be checked before its rows or busiest thread mean anything.
 */
#include "syswatch-host/run/ViewModel.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace swhost {

namespace {

// Declared apart from its definition to carry the attribute, which lets the compiler check each
// call's arguments against its format.
std::string Format(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));

std::string Format(const char* pszFormat, ...) {
  // Longer text is cut to 511 characters, so strings of unbounded length, such as log lines, are
  // joined with + instead.
  char szBuf[512];
  va_list args;
  va_start(args, pszFormat);
  vsnprintf(szBuf, sizeof(szBuf), pszFormat, args);
  va_end(args);
  return szBuf;
}

double SecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

std::string Title(const ViewInput& input) {
  std::string strRun = Format("%.0f s", input.meter.dElapsed);
  if (input.dDuration) strRun += Format(" of %.0f", *input.dDuration);
  return "syswatch-host run: " + strRun + ".  q or Ctrl-C stops (waits for the pass, ~5 s)";
}

std::string RatioText(const ViewInput& input) {
  std::string strText = Format("%u", input.nRatio);
  if (input.lastChange)
    strText += Format(" since %.1f s (was %u)", input.lastChange->dAt, input.lastChange->nFrom);
  else
    strText += " (not changed yet)";
  return strText;
}

// The pointer may point into the row's own string, so it must not outlive the row.
const char* NameOf(const ThreadRow& row) {
  return row.strName.empty() ? "(ended)" : row.strName.c_str();
}

std::string BusiestText(const TableAnswer& answer) {
  if (answer.eStatus != TableAnswer::Status::Table) return "none";
  // Stays when no row has the busiest thread's id, so the line still shows the id and its average.
  std::string strName = "(not in the table)";
  for (const ThreadRow& row : answer.vecRows)
    if (row.nTid == answer.nBusiestTid) strName = NameOf(row);
  return Format("%ld %s, average %s", answer.nBusiestTid, strName.c_str(),
                Percent(answer.nBusiestAvg).c_str());
}

// Empty both when no question is pending and when one has waited under kWaitShownSeconds, so quick
// answers do not make the waiting text flicker.
std::optional<double> WaitingFor(const ViewInput& input) {
  if (!input.poller.askedAt) return std::nullopt;
  double dWait = SecondsBetween(*input.poller.askedAt, input.now);
  if (dWait < kWaitShownSeconds) return std::nullopt;
  return dWait;
}

std::string TableStatus(const ViewInput& input) {
  std::string strText;
  const std::optional<TableAnswer>& answer = input.poller.answer;
  if (!answer)
    strText = "no answer yet";
  else if (answer->eStatus == TableAnswer::Status::NoModule)
    strText = "the module does not answer (no face at the monitor)";
  else if (answer->eStatus == TableAnswer::Status::Empty)
    strText = "table empty (no busiest thread)";
  else
    strText = Format("%zu entries (at most %zu%s)", answer->vecRows.size(), swread::kTableCap,
                     answer->Full() ? ": full, threads first seen now go unwatched" : "");
  // The age is added for every kind of answer, also when the module did not answer, since an old
  // answer stays on show while a new question waits.
  if (answer) strText += Format(", as of %.1f s ago", SecondsBetween(answer->at, input.now));
  return strText;
}

// Whether the module can regulate the throttled thread: not while the
// answer has no entry of it.
std::string ThrottledText(const ViewInput& input) {
  const MeterReading& meter = input.meter;
  std::string strText = Format("throttled thread %ld: %s, its demand %u %%", meter.nThrottledTid,
                               Percent(meter.nThrottledLoad).c_str(), meter.nThrottledDemand);
  const std::optional<TableAnswer>& answer = input.poller.answer;
  // Without an answer, or with NoModule, nothing is known of the table, so no claim is made about
  // regulation.
  if (answer && answer->eStatus != TableAnswer::Status::NoModule &&
      !answer->Watches(meter.nThrottledTid))
    strText += "; not in the module's table: not regulated";
  return strText;
}

std::string WaitText(const ViewInput& input) {
  std::optional<double> dWait = WaitingFor(input);
  // The empty string still takes a line on the screen, so the lines below do not jump when a wait
  // begins or ends.
  if (!dWait) return "";
  return Format("                 waiting for the module for %.1f s: a busy pass holds its lock",
                *dWait);
}

std::string RowText(const ThreadRow& row) {
  // The widths match the columns of kTableHead; change both together.
  return Format("%8ld  %-15s %8u %6u %10s  %s", row.nTid, NameOf(row), row.nStatCnt, row.nHitCnt,
                Percent(row.nAvgLoad).c_str(), row.nHitCnt != 0 ? "yes" : "no");
}

// Adds at most nRoom lines, heading included. With room for 10 and 20 rows it adds the heading, 8
// rows and "... 12 more"; with 9 rows all of them fit.
void AddTable(const ViewInput& input, size_t nRoom, std::vector<std::string>& vecLines) {
  if (nRoom == 0) return;
  vecLines.push_back(kTableHead);
  if (nRoom < 2) return;  // no room for a row, nor for the "more" line
  const std::optional<TableAnswer>& answer = input.poller.answer;
  if (!answer || answer->eStatus != TableAnswer::Status::Table) return;
  const std::vector<ThreadRow>& vecRows = answer->vecRows;
  bool bAllFit = vecRows.size() <= nRoom - 1;
  // One line goes to the heading and one to the "more" line; the return above for nRoom under 2
  // keeps this from wrapping.
  size_t nShown = bAllFit ? vecRows.size() : nRoom - 2;
  for (size_t i = 0; i < nShown; ++i) vecLines.push_back(RowText(vecRows[i]));
  if (!bAllFit) vecLines.push_back(Format("     ... %zu more", vecRows.size() - nShown));
}

}  // namespace

const char kTableHead[] = "     TID  NAME             SAMPLES   HITS   AVG LOAD  OVERLOADED";

std::string WatcherCost(const MeterReading& meter) {
  // A thread id of 0 means the thread has not been found, so there is no cost to show.
  if (meter.nWatcherTid == 0) return "not found yet";
  double dMs = meter.nWatcherCpuNs / 1e6;
  std::string strText =
      Format("%.1f ms CPU in %lu pass%s", dMs, meter.nPasses, meter.nPasses == 1 ? "" : "es");
  if (meter.nPasses) strText += Format(": %.2f ms a pass", dMs / meter.nPasses);
  // Milliseconds over seconds, times 100 / 1000, is a percent: 30 ms in 60 s gives 30 / 600 =
  // 0.050 %.
  if (meter.dElapsed > 0) strText += Format(", %.3f %% of one CPU", dMs / (10 * meter.dElapsed));
  return strText;
}

// The hundredths are padded to two digits, so 7 gives "0.07 %" and not "0.7 %".
std::string Percent(unsigned int nLoad) { return Format("%u.%02u %%", nLoad / 100, nLoad % 100); }

std::vector<std::string> ScreenLines(const ViewInput& input, size_t nHeight) {
  const MeterReading& meter = input.meter;
  std::vector<std::string> vecLines = {
      Title(input),
      "",
      "process CPU      " + Percent(meter.nProcLoad) + " over the last second",
      ThrottledText(input),
      "sleep ratio      " + RatioText(input),
      "busiest thread   " + (input.poller.answer ? BusiestText(*input.poller.answer) : "-"),
      "SysWatch thread  " + WatcherCost(meter),
  };
  if (input.hotFrames) vecLines.push_back("hottest frames   " + *input.hotFrames);
  vecLines.insert(vecLines.end(), {"", "module table     " + TableStatus(input), WaitText(input)});
  std::vector<std::string> vecLog = {"", "log"};
  // The min keeps the unsigned difference from wrapping when there are fewer lines than
  // kLogLinesShown; with 6 lines it starts at index 2.
  size_t nFrom = input.vecLogLines.size() - std::min(input.vecLogLines.size(), kLogLinesShown);
  for (size_t i = nFrom; i < input.vecLogLines.size(); ++i)
    vecLog.push_back("  " + input.vecLogLines[i]);
  if (input.vecLogLines.empty()) vecLog.push_back("  (no line yet)");
  // Counted before the table is added: 10 lines above and 6 of log leave 8 of a height of 24 for
  // the table.
  size_t nFixed = vecLines.size() + vecLog.size();
  AddTable(input, nHeight > nFixed ? nHeight - nFixed : 0, vecLines);
  vecLines.insert(vecLines.end(), vecLog.begin(), vecLog.end());
  // Matters when the fixed lines alone exceed the height: the end of the log is cut first.
  if (vecLines.size() > nHeight) vecLines.resize(nHeight);
  return vecLines;
}

std::string PlainLine(const ViewInput& input) {
  const MeterReading& meter = input.meter;
  std::string strLine = Format("%6.0f s  process %s  throttled %s  ratio %s", meter.dElapsed,
                               Percent(meter.nProcLoad).c_str(),
                               Percent(meter.nThrottledLoad).c_str(), RatioText(input).c_str());
  const std::optional<TableAnswer>& answer = input.poller.answer;
  // With no answer, or with NoModule, the line says nothing of the table.
  if (answer && answer->eStatus == TableAnswer::Status::Table)
    strLine += Format("  table %zu  busiest %ld %s", answer->vecRows.size(), answer->nBusiestTid,
                      Percent(answer->nBusiestAvg).c_str());
  else if (answer && answer->eStatus == TableAnswer::Status::Empty)
    strLine += "  table empty";
  if (WaitingFor(input)) strLine += "  (waiting for the module)";
  if (meter.nPasses)
    strLine += Format("  SysWatch %.2f ms a pass", meter.nWatcherCpuNs / 1e6 / meter.nPasses);
  return strLine;
}

}  // namespace swhost
