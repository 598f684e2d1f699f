// Numbers as the command line and the replay give them: decimal only, read
// whole, bounded, so that no input reaches a conversion that would take more
// than it shows.
#pragma once

#include <string>

namespace swhost {

// The most seconds a duration or a phase may last (over three years): the
// program's clocks count nanoseconds in 64 bits, and a deadline this far
// ahead still fits.
constexpr double kMaxSeconds = 1e8;

// A positive decimal number of seconds up to kMaxSeconds ("90", "1.5",
// ".5"), as ParseDecimal reads it.
bool ParseSeconds(const std::string& strText, double& dSeconds);

// A decimal count from nMin to nMax: digits only (no sign, no space, no
// octal or hex form).
bool ParseCount(const std::string& strText, unsigned long nMin, unsigned long nMax,
                unsigned long& nCount);

// A plain decimal number: digits with an optional point and fraction, an
// optional leading '-'; nothing else (no exponent, hex, inf or nan), so that
// every number the program reads is written one way, the way it prints them.
bool ParseDecimal(const std::string& strText, double& dValue);

}  // namespace swhost
