// The body that `send` delivers, read byte for byte (NUL bytes and
// byte-order marks included).
#pragma once

#include <cstddef>
#include <string>

namespace host {

// Reads the whole file ("-": standard input) into strBody. False, with the
// reason, when it cannot be read or holds more than nMaxBytes.
bool ReadBodyFile(const std::string& strPath, size_t nMaxBytes, std::string& strBody,
                  std::string& strReason);

}  // namespace host
