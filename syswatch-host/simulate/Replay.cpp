#include "syswatch-host/simulate/Replay.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "hostsvc/ErrnoText.h"
#include "syswatch-host/common/Console.h"
#include "syswatch-host/common/Numbers.h"

namespace swhost {

namespace {

// A replay of a week at one row a second is about 4 MiB as a trace.
constexpr size_t kMaxBytes = 16 << 20;
constexpr double kMaxLoad = 10000;  // the module's unit: one CPU
// How far a trace's CPU time may run ahead of its clock: it is read in the
// kernel's ticks, a moment apart from the row's time.
constexpr double kReadingSlackMs = 1000;

std::vector<std::string> Split(const std::string& strLine, char cSep) {
  std::vector<std::string> vecFields;
  size_t nStart = 0;
  for (;;) {
    size_t nEnd = strLine.find(cSep, nStart);
    vecFields.push_back(strLine.substr(nStart, nEnd - nStart));
    if (nEnd == std::string::npos) return vecFields;
    nStart = nEnd + 1;
  }
}

bool ReadAll(const std::string& strPath, std::string& strText, std::string& strWhy) {
  FILE* pFile = fopen(strPath.c_str(), "re");
  if (!pFile) {
    strWhy = hostsvc::ErrnoText(errno);
    return false;
  }
  // Read in blocks: a short file costs its size, not the limit's.
  char szBlock[65536];
  size_t n = 0, nRead;
  while (n <= kMaxBytes && (nRead = fread(szBlock, 1, sizeof(szBlock), pFile)) > 0) {
    strText.append(szBlock, nRead);
    n += nRead;
  }
  bool bError = ferror(pFile);
  fclose(pFile);
  if (bError)
    strWhy = "read error";
  else if (n > kMaxBytes)
    strWhy = "larger than 16 MiB";
  return strWhy.empty();
}

// Where the seconds and the demand are in each row.
struct Layout {
  size_t nSecondsCol = 0;
  size_t nDemandCol = 1;
  size_t nFields = 2;  // exactly, for the plain CSV; at least, for a trace
  bool bTrace = false;
  // A trace's, npos when it has none.
  size_t nPassesCol = std::string::npos;
  size_t nCpuCol = std::string::npos;
};

// The cost of one pass, from each end of a pass to the next, and which of
// them were busy: a calm pass reads no stat file and costs next to nothing.
std::optional<double> BusyPassMs(std::vector<double> vecPassMs) {
  if (vecPassMs.empty()) return std::nullopt;
  const double dMax = *std::max_element(vecPassMs.begin(), vecPassMs.end());
  vecPassMs.erase(
      std::remove_if(vecPassMs.begin(), vecPassMs.end(), [dMax](double d) { return d < dMax / 4; }),
      vecPassMs.end());
  std::nth_element(vecPassMs.begin(),
                   vecPassMs.begin() + static_cast<std::ptrdiff_t>(vecPassMs.size() / 2),
                   vecPassMs.end());
  return vecPassMs[vecPassMs.size() / 2];
}

size_t IndexOf(const std::vector<std::string>& vecFields, const std::string& strName) {
  for (size_t i = 0; i < vecFields.size(); ++i)
    if (vecFields[i] == strName) return i;
  return std::string::npos;
}

struct PassEnd {
  unsigned long nPasses;  // passes ended by the row
  uint64_t nUs;           // the row's second: the pass ended within the second before
};

std::optional<double> BusyPassLongerMs(const std::vector<PassEnd>& vecEnds, double dCpuMs) {
  constexpr double kSleepsUs = 5e6, kCalmUs = 4.5e6;  // a calm pass sleeps 3 s
  double dSpanUs = 0;
  size_t nPasses = 0, nRuns = 0;
  bool bInRun = false;
  for (size_t i = 1; i < vecEnds.size(); ++i) {
    const uint64_t nLengthUs = vecEnds[i].nUs - vecEnds[i - 1].nUs;
    if (vecEnds[i].nPasses != vecEnds[i - 1].nPasses + 1 || nLengthUs < kCalmUs) {
      bInRun = false;
      continue;
    }
    nRuns += bInRun ? 0 : 1;
    bInRun = true;
    dSpanUs += static_cast<double>(nLengthUs);
    ++nPasses;
  }
  if (nPasses == 0) return std::nullopt;
  const double dLongerMs = (dSpanUs / static_cast<double>(nPasses) - kSleepsUs) / 1000;
  // Each run of busy passes is known to a row, a second, at either end.
  const double dErrorMs = 1000.0 * static_cast<double>(nRuns) / static_cast<double>(nPasses);
  if (dLongerMs - dErrorMs <= dCpuMs) return std::nullopt;
  return dLongerMs;
}

// A step from nFromUs on, after those in vecSteps.
void AddStep(std::vector<DemandStep>& vecSteps, uint64_t nFromUs, unsigned int nLoad) {
  if (!vecSteps.empty() && vecSteps.back().nFromUs == nFromUs)
    vecSteps.back().nLoad = nLoad;  // the step before lasted no time (a row at 0 s)
  else if (vecSteps.empty() || vecSteps.back().nLoad != nLoad)
    vecSteps.push_back({nFromUs, nLoad});  // a phase goes on over rows of one demand
}

class CReader {
 public:
  CReader(const std::string& strPath, double dMaxSeconds)
      : m_strPath(strPath), m_dMax(dMaxSeconds) {}

  bool Read(const std::string& strText, ReplayInput& replay, std::string& strReason) {
    std::vector<DemandStep>& vecSteps = replay.vecSteps;
    if (strText.empty()) return Fail("is empty", strReason);
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result): looks for a NUL, copies nothing.
    if (memchr(strText.data(), '\0', strText.size()))
      return Fail("is not CSV (it holds NUL bytes)", strReason);
    // A spreadsheet may start its file with a byte-order mark.
    const size_t nBom = strText.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    std::vector<std::string> vecLines = Split(strText.substr(nBom), '\n');
    if (vecLines.back().empty()) vecLines.pop_back();
    for (size_t i = 0; i < vecLines.size(); ++i) {
      std::string& strLine = vecLines[i];
      if (!strLine.empty() && strLine.back() == '\r') strLine.pop_back();
      m_nLine = i + 1;
      if (!(i == 0 ? First(strLine, vecSteps) : Row(strLine, vecSteps)))
        return Fail(m_strWhy, strReason);
    }
    if (m_nRows == 0) return Fail("has no rows", strReason);
    replay.nEndUs = m_nLastUs;
    if (m_layout.bTrace) TraceSteps(vecSteps);
    if (m_layout.bTrace) {
      replay.dBusyPassMs = BusyPassMs(m_vecPassMs);
      if (replay.dBusyPassMs)
        replay.dBusyPassLongerMs = BusyPassLongerMs(m_vecPassEnds, *replay.dBusyPassMs);
      if (m_layout.nCpuCol == std::string::npos || m_layout.nPassesCol == std::string::npos)
        replay.strNoPassCost = "has no passes or syswatch_cpu_ms column (an older trace?)";
      else if (!replay.dBusyPassMs)
        replay.strNoPassCost = "ends before the module's first pass";
    }
    return true;
  }

 private:
  bool Fail(const std::string& strWhat, std::string& strReason) {
    strReason = "replay '" + m_strPath + "' " + strWhat;
    return false;
  }
  bool Why(const std::string& strWhy) {
    m_strWhy = "line " + std::to_string(m_nLine) + ": " + strWhy;
    return false;
  }

  // A header, or the first row. A header's first field ("seconds",
  // "elapsed_s") holds no digit; any other line is a row and must parse.
  bool First(const std::string& strLine, std::vector<DemandStep>& vecSteps) {
    std::vector<std::string> vecFields = Split(strLine, ',');
    if (vecFields[0].find_first_of("0123456789") != std::string::npos)
      return Row(strLine, vecSteps);
    if (vecFields.size() < 2) return Why("is not CSV: no comma in the header");
    if (IndexOf(vecFields, "elapsed_s") == std::string::npos) return true;  // a plain header
    // Which of two columns of one name would be read is anyone's guess.
    for (size_t i = 0; i < vecFields.size(); ++i)
      if (IndexOf(vecFields, vecFields[i]) != i)
        return Why("column " + Quote(vecFields[i]) + " appears twice");
    m_layout.bTrace = true;
    m_layout.nSecondsCol = IndexOf(vecFields, "elapsed_s");
    m_layout.nDemandCol = IndexOf(vecFields, "throttled_demand");
    if (m_layout.nDemandCol == std::string::npos)
      return Why("this trace has no throttled_demand column (written by an older syswatch-host?)");
    m_layout.nPassesCol = IndexOf(vecFields, "passes");
    m_layout.nCpuCol = IndexOf(vecFields, "syswatch_cpu_ms");
    m_layout.nFields = std::max(m_layout.nSecondsCol, m_layout.nDemandCol) + 1;
    if (m_layout.nPassesCol != std::string::npos && m_layout.nCpuCol != std::string::npos)
      m_layout.nFields =
          std::max({m_layout.nFields, m_layout.nPassesCol + 1, m_layout.nCpuCol + 1});
    else
      m_layout.nPassesCol = m_layout.nCpuCol = std::string::npos;
    return true;
  }

  bool Row(const std::string& strLine, std::vector<DemandStep>& vecSteps) {
    std::vector<std::string> vecFields = Split(strLine, ',');
    if (vecFields.size() < m_layout.nFields) {
      if (vecFields.size() == 1) return Why("no demand column (expected SECONDS,PERCENT)");
      return Why("too few columns");
    }
    if (!m_layout.bTrace && vecFields.size() > m_layout.nFields)
      return Why("more than two columns (expected SECONDS,PERCENT)");
    double dSeconds = 0, dDemand = 0;
    if (!Number(vecFields[m_layout.nSecondsCol], dSeconds) ||
        !Number(vecFields[m_layout.nDemandCol], dDemand))
      return false;
    if (dSeconds < 0 || dSeconds > m_dMax)
      return Why("second " + vecFields[m_layout.nSecondsCol] + " is out of range (0 to " +
                 std::to_string(static_cast<long>(m_dMax)) + ")");
    const double dMaxDemand = m_layout.bTrace ? kMaxLoad : 100;
    if (dDemand < 0 || dDemand > dMaxDemand)
      return Why("demand " + vecFields[m_layout.nDemandCol] + " is out of range (0 to " +
                 std::to_string(static_cast<int>(dMaxDemand)) + ")");
    uint64_t nUs = static_cast<uint64_t>(std::llround(dSeconds * 1e6));
    if (m_nRows > 0 && nUs <= m_nLastUs)
      return Why("rows out of order: second " + vecFields[m_layout.nSecondsCol] +
                 " does not follow the row before");
    double dLoad = m_layout.bTrace ? dDemand : dDemand * 100;
    const unsigned int nLoad = static_cast<unsigned int>(std::lround(dLoad));
    // A trace row tells of the second before it.
    if (m_layout.bTrace)
      m_vecRows.push_back({m_nRows == 0 ? 0 : m_nLastUs, nUs, nLoad});
    else
      AddStep(vecSteps, nUs, nLoad);
    m_nLastUs = nUs;
    ++m_nRows;
    return m_layout.nCpuCol == std::string::npos || PassCost(vecFields);
  }

  // A trace row's mean demand between those of the rows on either side of it
  // is an edge of the schedule within its second: the demand before, then
  // the demand after, each for the share that gives the mean.
  void TraceSteps(std::vector<DemandStep>& vecSteps) const {
    for (size_t i = 0; i < m_vecRows.size(); ++i) {
      const TraceSpan& row = m_vecRows[i];
      if (i > 0 && i + 1 < m_vecRows.size()) {
        const double dBefore = m_vecRows[i - 1].nLoad, dAfter = m_vecRows[i + 1].nLoad;
        const double dMean = row.nLoad;
        if ((dBefore - dMean) * (dMean - dAfter) > 0) {
          const double dShare = (dMean - dAfter) / (dBefore - dAfter);
          AddStep(vecSteps, row.nFromUs, m_vecRows[i - 1].nLoad);
          AddStep(vecSteps,
                  row.nFromUs + static_cast<uint64_t>(std::llround(
                                    dShare * static_cast<double>(row.nToUs - row.nFromUs))),
                  m_vecRows[i + 1].nLoad);
          continue;
        }
      }
      AddStep(vecSteps, row.nFromUs, row.nLoad);
    }
  }

  // The passes and the SysWatch thread's CPU so far, which never go back.
  bool PassCost(const std::vector<std::string>& vecFields) {
    const std::string& strPasses = vecFields[m_layout.nPassesCol];
    const std::string& strCpu = vecFields[m_layout.nCpuCol];
    unsigned long nPasses = 0;
    double dCpuMs = 0;
    if (!ParseCount(strPasses, 0, 1ul << 40, nPasses))
      return Why("passes " + Quote(strPasses) + " is not a whole number");
    if (!Number(strCpu, dCpuMs)) return false;
    if (dCpuMs < 0) return Why("syswatch_cpu_ms " + Quote(strCpu) + " is out of range");
    if (nPasses < m_nPasses || dCpuMs < m_dCpuMs)
      return Why("passes or syswatch_cpu_ms go back from the row before");
    // One thread uses at most one CPU: more is no run's figure.
    const double dElapsedMs = static_cast<double>(m_nLastUs) / 1000;
    if (dCpuMs > dElapsedMs + kReadingSlackMs)
      return Why("syswatch_cpu_ms " + Quote(strCpu) + " is more CPU time than one thread gets in " +
                 Decimal(dElapsedMs / 1000) + " s");
    if (nPasses > m_nPasses) {
      m_vecPassMs.push_back((dCpuMs - m_dPassEndCpuMs) / static_cast<double>(nPasses - m_nPasses));
      m_nPasses = nPasses;
      m_dPassEndCpuMs = dCpuMs;
      m_vecPassEnds.push_back({nPasses, m_nLastUs});
    }
    m_dCpuMs = dCpuMs;
    return true;
  }

  bool Number(const std::string& strField, double& d) {
    return ParseDecimal(strField, d) || Why(Quote(strField) + " is not a number");
  }

  const std::string m_strPath;
  const double m_dMax;
  Layout m_layout;
  size_t m_nLine = 0;
  uint64_t m_nLastUs = 0;  // the last row's second
  size_t m_nRows = 0;
  struct TraceSpan {
    uint64_t nFromUs, nToUs;  // the second a trace row tells of
    unsigned int nLoad;
  };
  std::vector<TraceSpan> m_vecRows;
  unsigned long m_nPasses = 0;
  double m_dCpuMs = 0;
  double m_dPassEndCpuMs = 0;       // at the row where the last pass ended
  std::vector<double> m_vecPassMs;  // each pass's cost
  std::vector<PassEnd> m_vecPassEnds;
  std::string m_strWhy;
};

}  // namespace

bool ReadReplay(const std::string& strPath, double dMaxSeconds, ReplayInput& replay,
                std::string& strReason) {
  std::string strText, strWhy;
  if (!ReadAll(strPath, strText, strWhy)) {
    strReason = "cannot read replay '" + strPath + "': " + strWhy;
    return false;
  }
  return CReader(strPath, dMaxSeconds).Read(strText, replay, strReason);
}

}  // namespace swhost
