#include "sysinfo/StatLine.h"

#include <climits>
#include <cstdint>
#include <cstring>

namespace {

// isspace and isdigit of the C locale; glibc's other locales class no
// single byte beyond ASCII as either.
inline bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

inline const char* SkipSpace(const char* p) {
  while (IsSpace(*p)) ++p;
  return p;
}

// One "%d", "%u" or "%lu" conversion: white space, an optional sign, at least
// one digit. Returns the end of the number, or null when there is none;
// *pValue (when given) receives what strtoul makes of it.
inline const char* ScanNumber(const char* p, unsigned long* pValue) {
  p = SkipSpace(p);
  const bool bNegative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  if (!IsDigit(*p)) return nullptr;
  if (!pValue) {
    while (IsDigit(*p)) ++p;
    return p;
  }
  unsigned long nValue = 0;
  bool bOverflow = false;
  for (; IsDigit(*p); ++p) {
    if (bOverflow) continue;
    const unsigned long nDigit = static_cast<unsigned long>(*p - '0');
    bOverflow = nValue > (ULONG_MAX - nDigit) / 10;
    nValue = nValue * 10 + nDigit;
  }
  // strtoul negates a negative value modulo 2^64 but not an overflow.
  *pValue = bOverflow ? ULONG_MAX : bNegative ? 0 - nValue : nValue;
  return p;
}

// The last ')' before pEnd, or null when there is none. Most of a stat line
// follows the name: eight bytes at a time, a word without ')' is passed over
// at once.
inline const char* LastParen(const char* pBegin, const char* pEnd) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  const char* p = pEnd;
  for (; p - pBegin >= 8; p -= 8) {
    uint64_t nWord;
    memcpy(&nWord, p - 8, sizeof(nWord));
    const uint64_t nX = nWord ^ (kOnes * ')');
    // Some byte of nX is 0 (of nWord is ')') exactly when this is not 0.
    if (((nX - kOnes) & ~nX & (kOnes << 7)) == 0) continue;
    for (const char* q = p; q != p - 8;)
      if (*--q == ')') return q;
  }
  while (p != pBegin)
    if (*--p == ')') return p;
  return nullptr;
}

}  // namespace

bool ScanStatCounters(const char* pszLine, stStatCounters& counters) {
  const char* p = LastParen(pszLine, pszLine + strlen(pszLine));
  if (!p || p == pszLine) return false;
  // The state: one character after white space.
  p = SkipSpace(p + 1);
  if (*p == '\0') return false;
  ++p;
  // Parent, group, session, terminal, terminal group, then the flags.
  for (int i = 0; i < 6 && p; ++i) p = ScanNumber(p, nullptr);
  unsigned long* const aOut[] = {&counters.m_nMinFlt,  &counters.m_nCMinFlt, &counters.m_nMajFlt,
                                 &counters.m_nCMajFlt, &counters.m_nUtime,   &counters.m_nStime};
  for (unsigned long* pOut : aOut) {
    if (!p) return false;
    p = ScanNumber(p, pOut);
  }
  return p != nullptr;
}
