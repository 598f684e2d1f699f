// String and file utilities of the host's utility library.
#include <cstdarg>
#include <cstdio>

#include "host/QelUtil.h"
#include "hostsvc/Env.h"

namespace qel {

bool CStringUtil::strprintf(std::string& strOut, const char* pszFormat, ...) {
  char szBuf[256];
  va_list args;
  va_start(args, pszFormat);
  int n = vsnprintf(szBuf, sizeof(szBuf), pszFormat, args);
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
  // Work on the magnitude as unsigned so that LONG_MIN converts too.
  unsigned long nMag = nValue < 0 ? 0UL - static_cast<unsigned long>(nValue)
                                  : static_cast<unsigned long>(nValue);
  char szBuf[72];
  char* p = szBuf + sizeof(szBuf);
  do {
    *--p = "0123456789abcdefghijklmnopqrstuvwxyz"[nMag % nBase];
    nMag /= nBase;
  } while (nMag != 0);
  if (nValue < 0) *--p = '-';
  return std::string(p, szBuf + sizeof(szBuf));
}

bool CFileUtil::ReadFileLineToList(const std::string& strPath,
                                   std::vector<std::string>& lLines,
                                   unsigned int nLimit) {
  return hostsvc::CurrentEnv().ReadFileLines(strPath, lLines, nLimit);
}

}  // namespace qel
