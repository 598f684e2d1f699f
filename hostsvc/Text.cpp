// The string utilities of the host's utility library (qel::CStringUtil). The
// file utility is in Env.cpp, beside the file read it goes through.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "host/QelUtil.h"

namespace {

// Writes the text of nValue in base nBase (2 to 36) backwards so that it
// ends at pEnd, which has room for 65 characters before it; returns its
// start.
inline char* FormatInteger(long nValue, unsigned long nBase, char* pEnd) {
  // Work on the magnitude as unsigned so that LONG_MIN converts too.
  unsigned long nMag =
      nValue < 0 ? 0UL - static_cast<unsigned long>(nValue) : static_cast<unsigned long>(nValue);
  char* p = pEnd;
  do {
    *--p = "0123456789abcdefghijklmnopqrstuvwxyz"[nMag % nBase];
    nMag /= nBase;
  } while (nMag != 0);
  if (nValue < 0) *--p = '-';
  return p;
}

// Formats plain text and %d conversions (the module's paths) without the
// machinery of stdio. -1 for any other conversion or when the text does not
// fit nCap bytes.
int FormatDecimals(char* pBuf, size_t nCap, const char* pszFormat, va_list args) {
  char* p = pBuf;
  char* const pEnd = pBuf + nCap;
  for (const char* pFmt = pszFormat; *pFmt; ++pFmt) {
    if (*pFmt != '%') {
      if (p == pEnd) return -1;
      *p++ = *pFmt;
      continue;
    }
    if (*++pFmt != 'd') return -1;
    char szDigits[72];
    char* const pDigitsEnd = szDigits + sizeof(szDigits);
    const char* pDigits = FormatInteger(va_arg(args, int), 10, pDigitsEnd);
    const size_t nLen = static_cast<size_t>(pDigitsEnd - pDigits);
    if (static_cast<size_t>(pEnd - p) < nLen) return -1;
    memcpy(p, pDigits, nLen);
    p += nLen;
  }
  return static_cast<int>(p - pBuf);
}

}  // namespace

namespace qel {

bool CStringUtil::strprintf(std::string& strOut, const char* pszFormat, ...) {
  char szBuf[256];
  va_list args, argsCopy;
  va_start(args, pszFormat);
  va_copy(argsCopy, args);
  int n = FormatDecimals(szBuf, sizeof(szBuf), pszFormat, args);
  if (n < 0) n = vsnprintf(szBuf, sizeof(szBuf), pszFormat, argsCopy);
  va_end(argsCopy);
  va_end(args);
  if (n < 0) {
    strOut.clear();
    return false;
  }
  if (static_cast<size_t>(n) < sizeof(szBuf)) {
    strOut.assign(szBuf, static_cast<size_t>(n));
    return true;
  }
  strOut.resize(static_cast<size_t>(n));
  va_start(args, pszFormat);
  vsnprintf(&strOut[0], strOut.size() + 1, pszFormat, args);
  va_end(args);
  return true;
}

std::string CStringUtil::IntToString(long nValue, bool* pbOk, int nBase) {
  bool bOk = nBase >= 2 && nBase <= 36;
  if (pbOk) *pbOk = bOk;
  if (!bOk) return std::string();
  char szBuf[72];
  char* p = FormatInteger(nValue, static_cast<unsigned long>(nBase), szBuf + sizeof(szBuf));
  return std::string(p, szBuf + sizeof(szBuf));
}

}  // namespace qel
