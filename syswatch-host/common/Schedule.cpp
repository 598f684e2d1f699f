/*
 * Turns the command line's demand text into load phases, and phases back into readable text.
 * ParseLoadSchedule splits at commas and hands each piece to ParsePhase. The caller's vecPhases is
 * replaced only once every piece has parsed, so a failure leaves it as it was.
 */
#include "syswatch-host/common/Schedule.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <sstream>

#include "syswatch-host/common/Console.h"

namespace swhost {

namespace {

bool ParsePercent(const std::string& strText, unsigned int& nPercent) {
  unsigned long n = 0;
  if (!ParseCount(strText, 0, 100, n)) return false;
  nPercent = static_cast<unsigned int>(n);
  return true;
}

bool ParsePhase(const std::string& strText, bool bAlone, hostsvc::LoadPhase& phase) {
  size_t nColon = strText.find(':');
  // A bare percent is taken only when it is the whole text: "50" passes and keeps the caller's 0
  // seconds, "50,60" fails.
  if (nColon == std::string::npos) return bAlone && ParsePercent(strText, phase.nPercent);
  phase.dSeconds = 0;
  return ParsePercent(strText.substr(0, nColon), phase.nPercent) &&
         ParseSeconds(strText.substr(nColon + 1), phase.dSeconds) &&
         phase.dSeconds >= kMinPhaseSeconds;
}

std::string Unreadable(const std::string& strText) {
  return Quote(strText) +
         " is neither a percent (0-100) nor a schedule PERCENT:SECONDS,... (e.g. 100:60,0:60; "
         "a phase from 0.01 s to 100000000 s)";
}

}  // namespace

bool ParseLoadSchedule(const std::string& strText, std::vector<hostsvc::LoadPhase>& vecPhases,
                       std::string& strReason) {
  std::vector<hostsvc::LoadPhase> vecParsed;
  bool bAlone = strText.find(',') == std::string::npos;
  std::stringstream in(strText);
  for (std::string strPhase; std::getline(in, strPhase, ',');) {
    hostsvc::LoadPhase phase{0, 0};
    if (!ParsePhase(strPhase, bAlone, phase)) break;
    vecParsed.push_back(phase);
  }
  // getline yields no empty phase for a trailing comma: count the phases.
  size_t nPhases = std::count(strText.begin(), strText.end(), ',') + 1;
  // "100:60," gives one phase but counts as two, so it is refused; a break at a bad phase leaves
  // the count short in the same way.
  if (strText.empty() || vecParsed.size() != nPhases) {
    strReason = Unreadable(strText);
    return false;
  }
  vecPhases = std::move(vecParsed);
  return true;
}

std::string DescribeSchedule(const std::vector<hostsvc::LoadPhase>& vecPhases) {
  std::ostringstream out;
  for (size_t i = 0; i < vecPhases.size(); ++i) {
    if (i) out << ", ";
    out << vecPhases[i].nPercent << " %";
    // Zero seconds marks a bare percent, which has no duration to show.
    if (vecPhases[i].dSeconds > 0) out << " for " << vecPhases[i].dSeconds << " s";
  }
  if (vecPhases.size() > 1) out << ", repeated";
  return out.str();
}

}  // namespace swhost
