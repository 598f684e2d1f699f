#include "syswatch-host/common/Console.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <mutex>

namespace swhost {

namespace {

// Held while a line is written to either stream, so that the last line
// cannot come between the check of g_bEnded and the write.
std::timed_mutex g_writeMutex;
// Set before the last line is written; read under g_writeMutex.
std::atomic<bool> g_bEnded{false};
std::atomic<int> g_nStdoutErrno{0};

constexpr std::chrono::seconds kLastLineWait{1};

bool WriteStream(FILE* pStream, const std::string& strText) {
  return fwrite(strText.data(), 1, strText.size(), pStream) == strText.size() &&
         fflush(pStream) == 0;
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
  // Checked before the lock too: once the last line is said, the lock is
  // never released.
  if (g_bEnded) return true;
  std::lock_guard<std::timed_mutex> lock(g_writeMutex);
  if (g_bEnded) return true;
  errno = 0;
  if (WriteStream(nFd == 1 ? stdout : stderr, strText)) return true;
  nErrno = errno ? errno : EIO;
  return false;
}

void Say(const std::string& strLine) {
  int nErrno = 0;
  WriteStandard(2, SaidLine(strLine), nErrno);
}

void SayLast(const std::string& strLine) {
  g_bEnded = true;
  // Never released: nothing is written after this line. A write under way
  // that does not end is not waited for past kLastLineWait.
  static_cast<void>(g_writeMutex.try_lock_for(kLastLineWait));
  WriteStream(stderr, SaidLine(strLine));
}

void PrintOut(const std::string& strText) {
  int nErrno = 0;
  int nExpected = 0;
  if (!WriteStandard(1, strText, nErrno)) g_nStdoutErrno.compare_exchange_strong(nExpected, nErrno);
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
