// The scan of a thread's stat record (its file's lines joined again: a name
// may hold newlines): the six counters that follow the thread's name, read
// as sscanf reads them with the format
// " %*c %*d %*d %*d %*d %*d %*u %lu %lu %lu %lu %lu %lu" applied after the
// last ')' of the record, without sscanf's machinery.
#pragma once

// Fields 10 to 15 of a stat line.
struct stStatCounters {
  unsigned long m_nMinFlt;
  unsigned long m_nCMinFlt;
  unsigned long m_nMajFlt;
  unsigned long m_nCMajFlt;
  unsigned long m_nUtime;
  unsigned long m_nStime;
};

// The line is read up to its first NUL. The name runs from the start to the
// last ')' and holds at least one character: the kernel writes the name as
// the thread set it, ')' included, so the last ')' is the one that closes
// it. False, leaving counters unspecified, when the line has no such ')'
// or what follows does not yield all six counters. A counter is read as
// strtoul reads it in base 10: a sign is allowed ("-1" wraps to 2^64 - 1)
// and a value beyond 64 bits gives 2^64 - 1. White space is the C locale's.
bool ScanStatCounters(const char* pszLine, stStatCounters& counters);
