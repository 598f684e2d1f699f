#include "syswatch-host/common/OutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "syswatch-host/common/Trace.h"

namespace swhost {

COutputFile::~COutputFile() {
  Discard();
  if (m_pFile) fclose(m_pFile);
}

bool COutputFile::OpenReplacing(const std::string& strPath, const std::string& strWhat,
                                std::string& strReason) {
  m_strName = strWhat + " '" + strPath + "'";
  struct stat st {};
  const bool bExists = stat(strPath.c_str(), &st) == 0;
  if (bExists && !S_ISREG(st.st_mode)) {
    const int nFd = CreateOutput(strPath, strReason);
    m_pFile = nFd < 0 ? nullptr : fdopen(nFd, "w");
    if (nFd >= 0 && !m_pFile) close(nFd);
    if (!m_pFile && nFd >= 0) strReason = strerror(errno);
    return m_pFile != nullptr;
  }
  m_strTarget = strPath;
  if (bExists) {
    char szReal[PATH_MAX];
    if (!realpath(strPath.c_str(), szReal)) {
      strReason = strerror(errno);
      return false;
    }
    m_strTarget = szReal;
  }
  const size_t nSlash = m_strTarget.rfind('/');
  const size_t nBase = nSlash == std::string::npos ? 0 : nSlash + 1;
  const std::string strTemplate =
      m_strTarget.substr(0, nBase) + "." + m_strTarget.substr(nBase) + ".XXXXXX";
  std::vector<char> szTemplate(strTemplate.begin(), strTemplate.end());
  szTemplate.push_back('\0');
  const int nFd = mkostemp(szTemplate.data(), O_CLOEXEC);
  if (nFd < 0) {
    strReason = strerror(errno);
    return false;
  }
  m_strTemporary = szTemplate.data();
  m_bPending = true;
  mode_t nMode = st.st_mode & 07777;
  if (!bExists) {
    const mode_t nMask = umask(0);
    umask(nMask);
    nMode = 0666 & ~nMask;
  }
  m_pFile = fchmod(nFd, nMode) == 0 ? fdopen(nFd, "w") : nullptr;
  if (m_pFile) return true;
  strReason = strerror(errno);
  close(nFd);
  return false;
}

bool COutputFile::Commit(std::string& strReason) {
  std::FILE* pFile = m_pFile;
  m_pFile = nullptr;
  const bool bClosed = !pFile || fclose(pFile) == 0;
  if (!m_bPending) {
    if (!bClosed) strReason = strerror(errno);
    return bClosed;
  }
  if (bClosed && rename(m_strTemporary.c_str(), m_strTarget.c_str()) == 0) {
    m_bPending = false;
    return true;
  }
  strReason = strerror(errno);
  Discard();
  m_bPending = false;
  return false;
}

void COutputFile::Discard() const {
  if (m_bPending) unlink(m_strTemporary.c_str());
}

}  // namespace swhost
