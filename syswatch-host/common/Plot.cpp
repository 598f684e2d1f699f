/*
 * Turns the rows kept during a run into a PNG file by way of a gnuplot child process. CPlotOutput
 * collects the rows in a temporary file and, once the run ends complete, hands them to DrawPlot.
 * That starts gnuplot on two pipes, feeds it the pieces CScript makes while the picture gathers in
 * memory, then waits for the child. The target file is opened only after the exit status and the
 * PNG signature have been checked, so a failed drawing leaves an older picture alone.
 */
#include "syswatch-host/common/Plot.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "hostsvc/ErrnoText.h"
#include "syswatch-host/common/Console.h"
#include "syswatch-host/common/Row.h"
#include "syswatch-host/common/Spawn.h"

extern char** environ;

namespace swhost {

namespace {

// "set output" without a name: the picture goes to gnuplot's standard output.
const char kStyle[] =
    "set terminal pngcairo size 1200,600 font 'sans,11'\n"
    "set output\n"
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
    "set key at screen 0.5, screen 0.885 center horizontal\n"
    "$trace << EOD\n";

// One curve of the plot: a column of the trace against its elapsed_s.
struct Curve {
  // Must be a name in TraceColumns(): Using takes 1 from its number to index the columns, and an
  // unknown name would give 0.
  const char* pszColumn;
  const char* pszStyle;
  const char* pszTitle;
};

const Curve kCurves[] = {
    {"process_load", "with lines lw 2 lc rgb '#1f77b4'", "process"},
    {"throttled_load", "with lines lw 2 lc rgb '#ff7f0e'", "throttled thread"},
    {"throttled_demand", "with steps lw 1 dt 2 lc rgb '#d62728'", "its demand"},
    {"table_entries", "with steps lw 1 lc rgb '#7f7f7f'", "table entries (count)"},
    {"sleep_ratio", "axes x1y2 with steps lw 3 lc rgb '#2ca02c'", "sleep ratio (right axis)"},
};

// "using X:Y" of a curve, a load shown as a percent of one CPU.
std::string Using(const char* pszColumn) {
  // For process_load, column 2 and a load, this gives "using 1:($2/100)", so 10000 is drawn as 100
  // %. The sleep ratio is no load and gives plain "using 1:4".
  const size_t nColumn = ColumnNumber(pszColumn);
  const std::string strY = std::to_string(nColumn);
  const bool bLoad = TraceColumns()[nColumn - 1].eUnit == Unit::Load;
  return "using " + std::to_string(ColumnNumber("elapsed_s")) + ":" +
         (bLoad ? "($" + strY + "/100)" : strY);
}

// The end of the data, the spread's data when it has runs, and the plot
// command, made from the trace's columns: the spread first, under the lines.
std::string PlotCommand(const Spread& spread) {
  // Ends the $trace block that kStyle opened, so this text has to follow the last row directly.
  std::string strText = "EOD\n";
  std::string strCurves;
  if (spread.nRuns) {
    strText += "$spread << EOD\n";
    char szRow[96];
    for (const SpreadPoint& point : spread.vecPoints) {
      // A point at 12 s with ratios 1 to 3 and mean 2.25 becomes "12.0,1,3,2.250": columns 1 to 3
      // bound the filled band, column 4 is the mean's line.
      snprintf(szRow, sizeof(szRow), "%.1f,%u,%u,%.3f\n", point.dSeconds, point.nLow, point.nHigh,
               point.dMean);
      strText += szRow;
    }
    strText += "EOD\n";
    const std::string strRuns = std::to_string(spread.nRuns);
    strCurves =
        "$spread using 1:2:3 axes x1y2 with filledcurves fc rgb '#2ca02c' "
        "fs transparent solid 0.15 noborder title 'sleep ratio of " +
        strRuns +
        " runs: lowest to highest',\\\n     "
        "$spread using 1:4 axes x1y2 with lines lw 2 dt 2 lc rgb '#006400' "
        "title 'its mean over the runs',\\\n     ";
  }
  for (const Curve& curve : kCurves) {
    // Compares addresses, so that the first curve gets no comma before it. The spread's text
    // already ends in one.
    if (&curve != kCurves) strCurves += ",\\\n     ";
    strCurves += std::string("$trace ") + Using(curve.pszColumn) + " " + curve.pszStyle +
                 " title '" + curve.pszTitle + "'";
  }
  return strText + "plot " + strCurves + "\n";
}

// The array also holds a closing NUL, so users take sizeof less 1: 8 bytes.
const char kPngSignature[] = "\x89PNG\r\n\x1a\n";

// The script, a piece at a time: the style, the trace's rows (its header
// left out), the plot command. Only the rows' numbers come from the trace.
class CScript {
 public:
  CScript(FILE* pTrace, const Spread& spread) : m_pTrace(pTrace), m_spread(spread) {}
  // getline allocates and grows this buffer, so it is released with free.
  ~CScript() { free(m_pszLine); }

  // The next piece into strPiece; false once all is given. False with
  // strReason set when the trace cannot be read or has no rows.
  bool Next(std::string& strPiece, std::string& strReason) {
    switch (m_nStage) {
      case 0:
        // Reads the header line only to drop it; the trace must therefore be at its start. An
        // empty trace fails here.
        if (getline(&m_pszLine, &m_nCapacity, m_pTrace) < 0) return Failed(strReason);
        ++m_nStage;
        strPiece = kStyle;
        return true;
      case 1: {
        ssize_t n = getline(&m_pszLine, &m_nCapacity, m_pTrace);
        if (n > 0) {
          ++m_nRows;
          strPiece.assign(m_pszLine, n);
          return true;
        }
        // getline gives -1 both at the end and on an error. An end after at least one row is the
        // normal case; a header alone fails.
        if (ferror(m_pTrace) || m_nRows == 0) return Failed(strReason);
        ++m_nStage;
        strPiece = PlotCommand(m_spread);
        return true;
      }
      default: return false;
    }
  }

 private:
  bool Failed(std::string& strReason) {
    strReason = ferror(m_pTrace) ? std::string(hostsvc::ErrnoText(errno)) : "the trace has no rows";
    // Moves past the last stage, so that a further call gives false and reads nothing more.
    m_nStage = 2;
    return false;
  }

  FILE* m_pTrace;
  // Held by reference: the spread must outlive the script.
  const Spread& m_spread;
  int m_nStage = 0;
  size_t m_nRows = 0;
  char* m_pszLine = nullptr;
  size_t m_nCapacity = 0;
};

// Feeds the script to gnuplot's input and collects its output, both at
// once, so that neither side waits for the other.
bool Exchange(CScript& script, int nIn, int nOut, std::string& strPicture, std::string& strReason) {
  std::string strPending;
  bool bScriptOk = true;
  char szBuf[65536];
  while (nIn >= 0 || nOut >= 0) {
    // A new piece is fetched only once the last is written whole, so the trace passes through a
    // row at a time, whatever its length.
    if (nIn >= 0 && strPending.empty() && !script.Next(strPending, strReason)) {
      // Next gives false at the end as well as on failure, and only a reason tells them apart, so
      // strReason must be empty when this is called.
      bScriptOk = strReason.empty();
      // Closing the pipe is gnuplot's end of input; without it gnuplot would wait for more
      // commands and its output would not end.
      close(nIn);
      nIn = -1;
    }
    // poll skips a negative descriptor and reports nothing for it, so the loop goes on with
    // whichever pipe is still open.
    pollfd fds[2] = {{nIn, POLLOUT, 0}, {nOut, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      strReason = hostsvc::ErrnoText(errno);
      bScriptOk = false;
      break;
    }
    if (nIn >= 0 && fds[0].revents) {
      ssize_t n = write(nIn, strPending.data(), strPending.size());
      if (n > 0) strPending.erase(0, n);
      // The script still counts as given here; DrawPlot then judges by gnuplot's exit status and
      // the picture.
      if (n < 0 && errno != EINTR && errno != EAGAIN) {  // gnuplot has quit reading
        close(nIn);
        nIn = -1;
      }
    }
    // Any event leads to the read, not just POLLIN: a closed writer may show as POLLHUP alone, and
    // the read then returns 0 and ends the loop.
    if (nOut >= 0 && fds[1].revents) {
      ssize_t n = read(nOut, szBuf, sizeof(szBuf));
      if (n > 0) strPicture.append(szBuf, n);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
        close(nOut);
        nOut = -1;
      }
    }
  }
  if (nIn >= 0) close(nIn);
  if (nOut >= 0) close(nOut);
  return bScriptOk;
}

// Starts gnuplot with its input and output on pipes, the stop signals and
// SIGPIPE as they are by default. Its pid, or -1 with the reason.
pid_t StartGnuplot(int& nIn, int& nOut, std::string& strReason) {
  int aIn[2], aOut[2];
  // The child keeps only the copies that dup2 makes, which lack the close-on-exec flag. An
  // inherited write end of its own input would keep it from ever seeing the end of the script.
  if (pipe2(aIn, O_CLOEXEC) != 0) {
    strReason = hostsvc::ErrnoText(errno);
    return -1;
  }
  if (pipe2(aOut, O_CLOEXEC) != 0) {
    strReason = hostsvc::ErrnoText(errno);
    close(aIn[0]);
    close(aIn[1]);
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, aIn[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, aOut[1], STDOUT_FILENO);
  posix_spawnattr_t attr;
  InitSpawnSignals(attr, {SIGINT, SIGTERM, SIGPIPE});
  char szName[] = "gnuplot";
  char* argv[] = {szName, nullptr};
  pid_t nPid = -1;
  // Looks for gnuplot along PATH. The error is the return value, not errno.
  int nError = posix_spawnp(&nPid, "gnuplot", &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // The parent gives up the child's ends; while it held aOut[1], reading the picture would never
  // come to an end.
  close(aIn[0]);
  close(aOut[1]);
  if (nError != 0) {
    strReason = nError == ENOENT
                    ? "gnuplot is not installed (Debian's gnuplot-nox)"
                    : std::string("gnuplot could not be started: ") + hostsvc::ErrnoText(nError);
    close(aIn[1]);
    close(aOut[0]);
    return -1;
  }
  nIn = aIn[1];
  nOut = aOut[0];
  return nPid;
}

bool Exited0(pid_t nPid) {
  int nStatus = 0;
  while (waitpid(nPid, &nStatus, 0) < 0)
    if (errno != EINTR) return false;
  // A child ended by a signal counts as failed, like one with a nonzero status.
  return WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0;
}

bool WriteFile(const std::string& strPath, const std::string& strData, std::string& strReason) {
  int nFd = CreateOutput(strPath, strReason);
  if (nFd < 0) return false;
  for (size_t nDone = 0; nDone < strData.size();) {
    ssize_t n = write(nFd, strData.data() + nDone, strData.size() - nDone);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing is reported as EIO, since errno is not set then and the loop
    // would not advance.
    if (n <= 0) {
      strReason = hostsvc::ErrnoText(n < 0 ? errno : EIO);
      close(nFd);
      return false;
    }
    nDone += n;
  }
  // close may be the first to report a failed write, so its result counts too.
  if (close(nFd) == 0) return true;
  strReason = hostsvc::ErrnoText(errno);
  return false;
}

}  // namespace

bool DrawPlot(FILE* pTrace, const Spread& spread, const std::string& strPng,
              std::string& strReason) {
  int nIn = -1, nOut = -1;
  pid_t nPid = StartGnuplot(nIn, nOut, strReason);
  if (nPid < 0) return false;
  CScript script(pTrace, spread);
  std::string strPicture;
  bool bFed = Exchange(script, nIn, nOut, strPicture, strReason);
  // Waits even when feeding failed, so that no zombie stays behind. Exchange has closed both pipes
  // by then, so gnuplot is not kept waiting for input.
  bool bExited0 = Exited0(nPid);
  if (!bFed) return false;
  if (!bExited0) {
    strReason = "gnuplot failed";
    return false;
  }
  // An empty or short output also compares unequal.
  if (strPicture.compare(0, sizeof(kPngSignature) - 1, kPngSignature) != 0) {
    strReason = "gnuplot drew no picture";
    return false;
  }
  return WriteFile(strPng, strPicture, strReason);
}

bool CPlotOutput::Open(const std::string& strPng, std::string& strReason) {
  m_strPng = strPng;
  return m_rows.OpenTemporary(strReason);
}

bool CPlotOutput::Row(const TraceRow& row, std::string& strReason) {
  // Without a plot asked for, rows are dropped and count as written.
  return m_strPng.empty() || m_rows.Row(row, strReason);
}

bool CPlotOutput::End(const RunEnd& end) {
  // An incomplete run draws nothing and leaves the PNG file untouched, with no message from here.
  if (!end.bComplete) return false;
  if (m_strPng.empty()) return true;
  std::string strReason;
  FILE* pRows = m_rows.ReadBack();
  if (!pRows) strReason = std::string("its rows cannot be read back: ") + hostsvc::ErrnoText(errno);
  if (pRows && DrawPlot(pRows, m_spread, m_strPng, strReason)) return true;
  Say("cannot draw plot '" + m_strPng + "': " + strReason);
  return false;
}

}  // namespace swhost
