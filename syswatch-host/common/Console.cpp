#include "syswatch-host/common/Console.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>

#include "hostsvc/Mutex.h"
#include "hostsvc/StreamWriter.h"

namespace swhost {

namespace {

// Held while a text is queued for either stream, so that the last line
// cannot come between the check of g_bEnded and the queueing.
hostsvc::CMutex g_endMutex;
bool g_bEnded SYSWATCH_GUARDED_BY(g_endMutex) = false;  // the last line is said
std::atomic<int> g_nStdoutErrno{0};

// What is under way as the program ends is waited for this long, no longer:
// a stream that nobody reads may never take it.
constexpr std::chrono::milliseconds kEndWait{500};

using Clock = hostsvc::CStreamWriter::Clock;

hostsvc::CStreamWriter& Stream(int nFd) { return hostsvc::CStreamWriter::Standard(nFd); }

// The text's number in its stream (0: dropped); 0 after the last line too.
uint64_t QueueUnlessEnded(int nFd, const std::string& strText, bool& bEnded) {
  hostsvc::CMutexLock lock(&g_endMutex);
  bEnded = g_bEnded;
  return bEnded ? 0 : Stream(nFd).Queue(strText);
}

std::string SaidLine(const std::string& strLine) {
  return "syswatch-host: " + Printable(strLine) + '\n';
}

}  // namespace

std::string Escaped(const std::string& strText, bool (*fnKeep)(unsigned char c)) {
  std::string strOut;
  for (unsigned char c : strText) {
    if (fnKeep(c)) {
      strOut += static_cast<char>(c);
      continue;
    }
    char szEscape[5];
    snprintf(szEscape, sizeof(szEscape), "\\x%02x", c);
    strOut += szEscape;
  }
  return strOut;
}

namespace {

// The length of the well-formed UTF-8 character at the start of the n bytes
// at p (the shortest form, no surrogate, at most U+10FFFF, no C1 control), 0
// when there is none.
size_t Utf8Length(const unsigned char* p, size_t n) {
  size_t nLen = p[0] >= 0xf0 ? 4 : p[0] >= 0xe0 ? 3 : 2;
  if (p[0] < 0xc2 || p[0] > 0xf4 || n < nLen) return 0;
  for (size_t i = 1; i < nLen; ++i)
    if ((p[i] & 0xc0) != 0x80) return 0;
  if (p[0] == 0xc2 && p[1] < 0xa0) return 0;   // C1 controls
  if (p[0] == 0xe0 && p[1] < 0xa0) return 0;   // overlong
  if (p[0] == 0xed && p[1] >= 0xa0) return 0;  // surrogates
  if (p[0] == 0xf0 && p[1] < 0x90) return 0;   // overlong
  if (p[0] == 0xf4 && p[1] >= 0x90) return 0;  // beyond U+10FFFF
  return nLen;
}

}  // namespace

std::string Printable(const std::string& strText) {
  std::string strOut;
  const auto* p = reinterpret_cast<const unsigned char*>(strText.data());
  const size_t n = strText.size();
  for (size_t i = 0; i < n;) {
    size_t nKeep = p[i] >= 0x80 ? Utf8Length(p + i, n - i) : (p[i] >= 0x20 && p[i] != 0x7f);
    if (nKeep != 0) {
      strOut.append(strText, i, nKeep);
      i += nKeep;
      continue;
    }
    char szEscape[5];
    snprintf(szEscape, sizeof(szEscape), "\\x%02x", p[i++]);
    strOut += szEscape;
  }
  return strOut;
}

bool WriteStandard(int nFd, const std::string& strText, int& nErrno) {
  bool bEnded = false;
  const uint64_t nText = QueueUnlessEnded(nFd, strText, bEnded);
  return bEnded || Stream(nFd).WaitWritten(nText, nErrno);
}

void QueueStandard(int nFd, const std::string& strText) {
  bool bEnded = false;
  QueueUnlessEnded(nFd, strText, bEnded);
}

void Say(const std::string& strLine) {
  int nErrno = 0;
  WriteStandard(2, SaidLine(strLine), nErrno);
}

void SayLast(const std::string& strLine) {
  {
    hostsvc::CMutexLock lock(&g_endMutex);
    g_bEnded = true;
  }
  const Clock::time_point deadline = Clock::now() + kEndWait;
  Stream(1).Drain(deadline);
  Stream(2).Drain(deadline);
  Stream(2).Queue(SaidLine(strLine));
  Stream(2).Drain(Clock::now() + kEndWait);
}

void PrintOut(const std::string& strText) {
  int nErrno = 0;
  int nExpected = 0;
  if (!WriteStandard(1, strText, nErrno)) g_nStdoutErrno.compare_exchange_strong(nExpected, nErrno);
}

bool EndStandardStreams(int& nStdoutErrno) {
  const Clock::time_point deadline = Clock::now() + kEndWait;
  const bool bOut = Stream(1).Drain(deadline) && Stream(1).Dropped() == 0;
  // A standard error that fails is no loss of a report (it may be closed on
  // purpose); one that nobody reads is.
  const bool bErr = Stream(2).Drain(deadline) && Stream(2).Dropped() == 0;
  nStdoutErrno = Stream(1).Error();
  if (nStdoutErrno == 0 && !bOut) nStdoutErrno = EAGAIN;
  return nStdoutErrno == 0 && bErr;
}

int StandardOutputError() { return g_nStdoutErrno; }

std::string Quote(const std::string& strValue) {
  constexpr size_t kMaxEchoed = 60;
  if (strValue.size() <= kMaxEchoed) return "'" + strValue + "'";
  // Cut before a UTF-8 character, not inside one.
  size_t nCut = kMaxEchoed;
  while (nCut > 0 && (static_cast<unsigned char>(strValue[nCut]) & 0xC0) == 0x80) --nCut;
  return "'" + strValue.substr(0, nCut) + "...'";
}

std::string Decimal(double d) {
  char szBuf[400];  // the largest double, written out
  const std::to_chars_result result =
      std::to_chars(szBuf, szBuf + sizeof(szBuf), d, std::chars_format::fixed);
  return std::string(szBuf, result.ptr);
}

}  // namespace swhost
