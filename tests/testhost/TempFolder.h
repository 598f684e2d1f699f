// A folder of a test's own under /tmp, removed with all it holds when the
// test is done, also when an assertion ends it early.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace testhost {

class CTempFolder {
 public:
  // Makes /tmp/<strPrefix>.XXXXXX; Path() is empty when that failed.
  explicit CTempFolder(const std::string& strPrefix) {
    std::string strTemplate = "/tmp/" + strPrefix + ".XXXXXX";
    if (mkdtemp(strTemplate.data())) m_path = strTemplate;
  }
  ~CTempFolder() {
    std::error_code ec;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
  }

  const std::filesystem::path& Path() const { return m_path; }

  CTempFolder(const CTempFolder&) = delete;
  CTempFolder& operator=(const CTempFolder&) = delete;

 private:
  std::filesystem::path m_path;
};

}  // namespace testhost
