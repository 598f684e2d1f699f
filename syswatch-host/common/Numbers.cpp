#include "syswatch-host/common/Numbers.h"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace swhost {

bool ParseSeconds(const std::string& strText, double& dSeconds) {
  return ParseDecimal(strText, dSeconds) && dSeconds > 0 && dSeconds <= kMaxSeconds;
}

bool ParseCount(const std::string& strText, unsigned long nMin, unsigned long nMax,
                unsigned long& nCount) {
  if (strText.empty() || strText.find_first_not_of("0123456789") != std::string::npos) return false;
  // Any number of digits (leading zeros too); too large a value is out of range.
  const unsigned long nLimit = std::numeric_limits<unsigned long>::max();
  unsigned long n = 0;
  for (char c : strText) {
    unsigned long nDigit = static_cast<unsigned long>(c - '0');
    if (n > (nLimit - nDigit) / 10) return false;
    n = n * 10 + nDigit;
  }
  if (n < nMin || n > nMax) return false;
  nCount = n;
  return true;
}

bool ParseDecimal(const std::string& strText, double& dValue) {
  size_t i = strText.size() > 0 && strText[0] == '-' ? 1 : 0;
  size_t nDigits = 0, nDots = 0;
  for (size_t j = i; j < strText.size(); ++j) {
    if (strText[j] >= '0' && strText[j] <= '9')
      ++nDigits;
    else if (strText[j] == '.' && ++nDots == 1)
      continue;
    else
      return false;
  }
  if (nDigits == 0) return false;
  // Hundreds of digits make no double: such a number is refused.
  dValue = std::strtod(strText.c_str(), nullptr);
  return std::isfinite(dValue);
}

}  // namespace swhost
