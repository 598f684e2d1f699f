// What ScanStatCounters is measured against: sscanf with the sampling's
// format, applied after the last ')' of the line; and the format as it was,
// applied to the whole line, which stops at the first ')'.
#pragma once

#include <cstdio>
#include <cstring>

#include "sysinfo/StatLine.h"

namespace testhost {

inline bool ScanAfterLastParen(const char* pszLine, stStatCounters& c) {
  const char* p = strrchr(pszLine, ')');
  if (!p || p == pszLine) return false;
  return sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %lu %lu %lu %lu %lu %lu", &c.m_nMinFlt,
                &c.m_nCMinFlt, &c.m_nMajFlt, &c.m_nCMajFlt, &c.m_nUtime, &c.m_nStime) == 6;
}

inline bool ScanToFirstParen(const char* pszLine, stStatCounters& c) {
  return sscanf(pszLine, "%*[^)]) %*c %*d %*d %*d %*d %*d %*u %lu %lu %lu %lu %lu %lu",
                &c.m_nMinFlt, &c.m_nCMinFlt, &c.m_nMajFlt, &c.m_nCMajFlt, &c.m_nUtime,
                &c.m_nStime) == 6;
}

inline bool SameCounters(const stStatCounters& a, const stStatCounters& b) {
  return a.m_nMinFlt == b.m_nMinFlt && a.m_nCMinFlt == b.m_nCMinFlt && a.m_nMajFlt == b.m_nMajFlt &&
         a.m_nCMajFlt == b.m_nCMajFlt && a.m_nUtime == b.m_nUtime && a.m_nStime == b.m_nStime;
}

}  // namespace testhost
