#include "syswatch-host/common/Trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "syswatch-host/common/Console.h"

namespace swhost {

CTraceFile::~CTraceFile() {
  Discard();
  if (m_pFile) fclose(m_pFile);
}

int CreateOutput(const std::string& strPath, std::string& strReason) {
  int nFd = open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
  if (nFd < 0) {
    strReason = errno == ENXIO ? "a FIFO with no reader" : strerror(errno);
    return -1;
  }
  // Writes may wait (for a FIFO's reader) once the file is open.
  int nFlags = fcntl(nFd, F_GETFL);
  if (nFlags == -1 || fcntl(nFd, F_SETFL, nFlags & ~O_NONBLOCK) == -1) {
    strReason = strerror(errno);
    close(nFd);
    return -1;
  }
  return nFd;
}

bool CTraceFile::Open(const std::string& strPath, std::string& strReason) {
  m_strName = "trace '" + strPath + "'";
  int nFd = CreateOutput(strPath, strReason);
  if (nFd < 0) return false;
  FILE* pFile = fdopen(nFd, "w");
  if (!pFile) close(nFd);
  return Start(pFile, strReason);
}

bool CTraceFile::OpenReplacing(const std::string& strPath, std::string& strReason) {
  struct stat st {};
  bool bExists = stat(strPath.c_str(), &st) == 0;
  if (bExists && !S_ISREG(st.st_mode)) return Open(strPath, strReason);
  m_strName = "trace '" + strPath + "'";
  // A symbolic link stays one: its target is replaced.
  m_strTarget = strPath;
  if (bExists) {
    char szReal[PATH_MAX];
    if (!realpath(strPath.c_str(), szReal)) {
      strReason = strerror(errno);
      return false;
    }
    m_strTarget = szReal;
  }
  size_t nSlash = m_strTarget.rfind('/');
  size_t nBase = nSlash == std::string::npos ? 0 : nSlash + 1;
  std::string strTemplate =
      m_strTarget.substr(0, nBase) + "." + m_strTarget.substr(nBase) + ".XXXXXX";
  std::vector<char> szTemplate(strTemplate.begin(), strTemplate.end());
  szTemplate.push_back('\0');
  int nFd = mkostemp(szTemplate.data(), O_CLOEXEC);
  if (nFd < 0) {
    strReason = strerror(errno);
    return false;
  }
  m_strTemporary = szTemplate.data();
  m_bPending = true;
  // The mode a file created by Open would have, or the replaced file's.
  mode_t nMode = st.st_mode & 07777;
  if (!bExists) {
    mode_t nMask = umask(0);
    umask(nMask);
    nMode = 0666 & ~nMask;
  }
  FILE* pFile = fchmod(nFd, nMode) == 0 ? fdopen(nFd, "w") : nullptr;
  if (!pFile) close(nFd);
  return Start(pFile, strReason);
}

bool CTraceFile::Commit(std::string& strReason) {
  if (!m_bPending) return true;
  FILE* pFile = m_pFile;
  m_pFile = nullptr;
  if (fclose(pFile) == 0 && rename(m_strTemporary.c_str(), m_strTarget.c_str()) == 0) {
    m_bPending = false;
    return true;
  }
  strReason = strerror(errno);
  Discard();
  m_bPending = false;
  return false;
}

void CTraceFile::Discard() const {
  if (m_bPending) unlink(m_strTemporary.c_str());
}

bool CTraceFile::OpenTemporary(std::string& strReason) {
  m_strName = "the plot's rows (a temporary file)";
  return Start(tmpfile(), strReason);
}

bool CTraceFile::Start(FILE* pFile, std::string& strReason) {
  m_pFile = pFile;
  if (!m_pFile) {
    strReason = strerror(errno);
    return false;
  }
  return WriteLine(TraceHeader(), strReason);
}

FILE* CTraceFile::ReadBack() {
  if (!m_pFile || fflush(m_pFile) != 0 || fseek(m_pFile, 0, SEEK_SET) != 0) return nullptr;
  return m_pFile;
}

bool CTraceFile::Write(const TraceRow& row, std::string& strReason) {
  return !m_pFile || WriteLine(TraceLine(row), strReason);
}

bool CTraceFile::Row(const TraceRow& row, std::string& strReason) {
  if (Write(row, strReason)) return true;
  strReason = Name() + ": " + strReason;
  return false;
}

bool CTraceFile::End(const RunEnd& end) {
  if (!end.bComplete) return false;
  std::string strReason;
  if (Commit(strReason)) return true;
  Say("cannot write " + Name() + ": " + strReason);
  return false;
}

bool CTraceFile::WriteLine(const std::string& strLine, std::string& strReason) {
  if (fprintf(m_pFile, "%s\n", strLine.c_str()) >= 0 && fflush(m_pFile) == 0) return true;
  strReason = strerror(errno);
  return false;
}

}  // namespace swhost
