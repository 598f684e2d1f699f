// A file in a folder of its own under /tmp, for fuzz targets whose code under
// test reads a path: made when first used, rewritten with each input, and
// removed with its folder when the fuzzer exits.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

class CScratchFile {
 public:
  CScratchFile(const char* pszTarget, const char* pszName) {
    std::string strTemplate = std::string("/tmp/") + pszTarget + ".XXXXXX";
    if (!mkdtemp(&strTemplate[0])) abort();
    m_strDir = strTemplate;
    m_strPath = m_strDir + "/" + pszName;
  }
  ~CScratchFile() {
    unlink(m_strPath.c_str());
    rmdir(m_strDir.c_str());
  }
  CScratchFile(const CScratchFile&) = delete;
  CScratchFile& operator=(const CScratchFile&) = delete;

  const std::string& Dir() const { return m_strDir; }
  const std::string& Path() const { return m_strPath; }
  // Aborts when the input cannot be written: the run would test nothing.
  void Write(const uint8_t* pData, size_t nSize) const {
    FILE* pFile = fopen(m_strPath.c_str(), "we");
    if (!pFile || fwrite(pData, 1, nSize, pFile) != nSize || fclose(pFile) != 0) abort();
  }

 private:
  std::string m_strDir, m_strPath;
};
