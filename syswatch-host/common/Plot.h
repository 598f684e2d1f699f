// The picture of a trace, drawn by gnuplot (Debian's gnuplot-nox): the
// process's and the throttled thread's load over time, and the sleep ratio
// on a second axis.
//
// No file name reaches gnuplot: it runs without a shell, with a fixed
// argument list, reads its script (fixed text and the trace's numbers) from
// a pipe and writes the picture into another; this program checks the
// picture and writes it into the file itself.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "syswatch-host/common/Output.h"
#include "syswatch-host/common/Trace.h"

namespace swhost {

// The sleep ratio of many runs at one moment, drawn beside the trace's
// lines: its lowest and highest, and its mean over the runs.
struct SpreadPoint {
  double dSeconds;
  unsigned int nLow, nHigh;
  double dMean;
};
struct Spread {
  unsigned long nRuns = 0;  // 0: no spread to draw
  std::vector<SpreadPoint> vecPoints;
};

// Draws the trace read from pTrace (CSV as CTraceFile writes it, header
// first), and the spread when it has runs, into the PNG file strPng,
// created only once the picture is drawn. False, with the reason, when the
// trace has no rows, gnuplot failed or drew no picture, or the file could
// not be written.
bool DrawPlot(FILE* pTrace, const Spread& spread, const std::string& strPng,
              std::string& strReason);

// The plot as an output of the run: its rows wait in a temporary file, so
// that memory stays flat over a run of any length, and are drawn at the end.
class CPlotOutput : public IRunOutput {
 public:
  // Opens the rows' file; false, with the reason, when it cannot be.
  bool Open(const std::string& strPng, std::string& strReason);
  // What the rows' file is, as a message names it.
  const std::string& Name() const { return m_rows.Name(); }
  // The spread of many runs, drawn beside the trace's lines; given before End.
  void SetSpread(Spread spread) { m_spread = std::move(spread); }

  bool Row(const TraceRow& row, std::string& strReason) override;
  // Draws the picture once every row was written; says why when it cannot.
  bool End(const RunEnd& end) override;

 private:
  std::string m_strPng;  // empty: no plot asked for
  CTraceFile m_rows;
  Spread m_spread;
};

}  // namespace swhost
