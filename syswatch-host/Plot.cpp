/*
 * Turns trace rows into one self-contained gnuplot script, data included, and pipes it to a
 * gnuplot process. Success is judged by that process's exit status, so a failure shows only once
 * the pipe is closed.
 */
#include "syswatch-host/Plot.h"

#include <sys/wait.h>

#include <cstdio>

namespace host {

namespace {

// A gnuplot string in single quotes, where '' stands for one quote.
std::string Quoted(const std::string& strText) {
  std::string strQuoted = "'";
  // Doubling keeps a quote in a file name from ending the string: it's.png becomes 'it''s.png'.
  for (char c : strText) strQuoted += c == '\'' ? std::string("''") : std::string(1, c);
  return strQuoted + "'";
}

const char kStyle[] =
    "set terminal pngcairo size 1200,600 font 'sans,11'\n"
    "set datafile separator ','\n"
    "set label 1 'The module regulating the sleep ratio of the throttled thread' "
    "at screen 0.5, screen 0.95 center font ',13'\n"
    "set xlabel 'seconds since the module started'\n"
    "set ylabel 'CPU load, % of one CPU'\n"
    "set y2label 'sleep ratio'\n"
    "set xrange [0:*]\n"
    "set autoscale xfixmax\n"
    "set yrange [0:*]\n"
    "set offsets 0, 0, 10, 0\n"
    "set y2range [0:9]\n"
    "set ytics nomirror\n"
    "set y2tics 1\n"
    "set grid\n"
    "set tmargin 5\n"
    "set key at screen 0.5, screen 0.885 center horizontal\n";

// Columns are picked by position in TraceLine's output, so reordering the fields there changes
// what each curve shows. Loads come in hundredths of a percent: 2550 is drawn as 25.5.
const char kPlot[] =
    "plot $trace using 1:($2/100) with lines lw 2 lc rgb '#1f77b4' title 'process',\\\n"
    "     $trace using 1:($3/100) with lines lw 2 lc rgb '#ff7f0e' title 'throttled thread',\\\n"
    "     $trace using 1:4 axes x1y2 with steps lw 3 lc rgb '#2ca02c' "
    "title 'sleep ratio (right axis)'\n";

}  // namespace

std::string PlotScript(const std::vector<TraceRow>& lRows, const std::string& strPng) {
  std::string strScript = kStyle;
  strScript += "set output " + Quoted(strPng) + "\n";
  strScript += "$trace << EOD\n";
  // The rows travel inline as the data block $trace, which lets all three curves read them without
  // a data file.
  for (const TraceRow& row : lRows) strScript += TraceLine(row) + "\n";
  strScript += "EOD\n";
  return strScript + kPlot;
}

bool DrawPlot(const std::vector<TraceRow>& lRows, const std::string& strPng,
              std::string& strReason) {
  if (lRows.empty()) {
    strReason = "the trace has no rows";
    return false;
  }
  FILE* pPipe = popen("gnuplot", "w");
  if (!pPipe) {
    strReason = "gnuplot could not be started";
    return false;
  }
  std::string strScript = PlotScript(lRows, strPng);
  fwrite(strScript.data(), 1, strScript.size(), pPipe);
  // Closing sends gnuplot the end of its input and waits for it to exit.
  int nStatus = pclose(pPipe);
  if (WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) return true;
  // popen succeeds even without gnuplot, since it only starts a shell; the shell then exits with
  // 127 for a command it cannot find.
  strReason = WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 127
                  ? "gnuplot is not installed (Debian's gnuplot-nox)"
                  : "gnuplot failed";
  return false;
}

}  // namespace host
