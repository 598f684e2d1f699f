#include "syswatch-host/Console.h"

#include <cstdio>

namespace host {

void Say(const std::string& strLine) {
  std::string strText = "syswatch-host: " + strLine + '\n';
  fwrite(strText.data(), 1, strText.size(), stderr);
}

}  // namespace host
