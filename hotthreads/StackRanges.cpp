/*
 * Turns the lines of /proc/self/maps into a table of read-write ranges and a text of the
 * executable mappings, both from one read of the file. The table is built in ordinary code and
 * then searched by the signal handler through FindRange, which allocates nothing and takes no
 * lock. That binary search relies on the ascending, disjoint order the parser enforces.
 */
#include "hotthreads/StackRanges.h"

#include <cerrno>
#include <cstdlib>

#include "hostsvc/Env.h"

namespace hotthreads {

namespace {

// A hexadecimal number that ends at cEnd; advances p past cEnd.
bool ReadHex(const char*& p, char cEnd, uintptr_t& nValue) {
  // strtoull would skip leading blanks and accept a sign, so the first character must already be a
  // lower-case hex digit.
  if (*p < '0' || (*p > '9' && (*p < 'a' || *p > 'f'))) return false;
  char* pEnd = nullptr;
  errno = 0;
  const unsigned long long n = strtoull(p, &pEnd, 16);
  if (errno != 0 || *pEnd != cEnd) return false;
  nValue = static_cast<uintptr_t>(n);
  p = pEnd + 1;
  return true;
}

}  // namespace

void ParseWritableRanges(const std::vector<std::string>& lLines, std::vector<CRange>& lRanges) {
  for (const std::string& strLine : lLines) {
    const char* p = strLine.c_str();
    CRange range;
    if (!ReadHex(p, '-', range.nBegin) || !ReadHex(p, ' ', range.nEnd)) continue;
    if (range.nEnd <= range.nBegin || p[0] != 'r' || p[1] != 'w') continue;
    // A range that starts below the last kept end is dropped, since an overlap would mislead
    // FindRange; one starting exactly there stays.
    if (!lRanges.empty() && range.nBegin < lRanges.back().nEnd) continue;
    lRanges.push_back(range);
  }
}

std::string CodeMappings(const std::vector<std::string>& lLines) {
  std::string strCode;
  for (const std::string& strLine : lLines) {
    const size_t nPerms = strLine.find(' ');
    // In "1000-2000 r-xp" the blank is at index 9 and the x at 12.
    if (nPerms != std::string::npos && strLine.size() > nPerms + 3 && strLine[nPerms + 3] == 'x') {
      strCode += strLine;
      strCode += '\n';
    }
  }
  return strCode;
}

bool ReadMappings(std::vector<CRange>& lRanges, std::string& strCode) {
  std::vector<std::string> lLines;
  if (!hostsvc::ReadFileLinesFromDisk("/proc/self/maps", lLines, 64u << 20)) return false;
  ParseWritableRanges(lLines, lRanges);
  strCode = CodeMappings(lLines);
  return true;
}

const CRange* FindRange(const CRange* pRanges, size_t nCount, uintptr_t nAddr) {
  size_t nLow = 0;
  size_t nHigh = nCount;
  while (nLow < nHigh) {
    const size_t nMid = nLow + (nHigh - nLow) / 2;
    if (nAddr < pRanges[nMid].nBegin) {
      nHigh = nMid;
    } else if (nAddr >= pRanges[nMid].nEnd) {
      nLow = nMid + 1;
    } else {
      return &pRanges[nMid];
    }
  }
  return nullptr;
}

}  // namespace hotthreads
