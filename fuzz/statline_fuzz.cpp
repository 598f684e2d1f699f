// Differential libFuzzer target of the stat line scan: on every input,
// ScanStatCounters must give what sscanf with the sampling's format gives
// after the line's last ')' (the same six counters, or the same refusal);
// and on a line with a single ')', what the format gives on the whole line,
// as the sampling read it before names could hold ')'. Any difference aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sysinfo/StatLine.h"
#include "tests/testhost/StatLineReference.h"

namespace {

void Differ(const char* pszWhat, const std::string& strLine) {
  fprintf(stderr, "statline_fuzz: %s differ on \"", pszWhat);
  for (unsigned char c : strLine) fprintf(stderr, c >= 32 && c < 127 ? "%c" : "\\x%02x", c);
  fprintf(stderr, "\"\n");
  abort();
}

size_t CountParens(const char* psz) {
  size_t n = 0;
  for (; *psz; ++psz) n += *psz == ')';
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  const std::string strLine(reinterpret_cast<const char*>(pData), nSize);
  const char* pszLine = strLine.c_str();
  stStatCounters scanned = {}, expected = {};
  const bool bScanned = ScanStatCounters(pszLine, scanned);
  const bool bExpected = testhost::ScanAfterLastParen(pszLine, expected);
  if (bScanned != bExpected || (bScanned && !testhost::SameCounters(scanned, expected)))
    Differ("the scan and the format after the last ')'", strLine);
  if (CountParens(pszLine) == 1) {
    stStatCounters before = {};
    const bool bBefore = testhost::ScanToFirstParen(pszLine, before);
    if (bBefore != bExpected || (bBefore && !testhost::SameCounters(before, expected)))
      Differ("the format to the first and to the last ')'", strLine);
  }
  return 0;
}
