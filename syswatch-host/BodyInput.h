// The body that `send` delivers, read byte for byte (NUL bytes and
// byte-order marks included).
#pragma once

#include <string>

namespace host {

// Reads the whole file ("-": standard input) into strBody. False, with the
// reason, when it cannot be read.
bool ReadBodyFile(const std::string& strPath, std::string& strBody, std::string& strReason);

}  // namespace host
