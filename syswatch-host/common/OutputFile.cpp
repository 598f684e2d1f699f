/*
 * Opens and writes a run's file in one of three ways: through standard output or error, directly,
 * or into a temporary file that Commit renames over the target. The opening methods choose the way
 * and leave it in m_nStandardFd, m_pFile and m_bPending, which Write, Commit and Discard go by.
 * The target's folder is held as a descriptor from the lookup on, so creating, renaming and
 * removing act in the same folder even if its path changes meanwhile.
 */
#include "syswatch-host/common/OutputFile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "hostsvc/ErrnoText.h"
#include "syswatch-host/common/Console.h"

namespace swhost {

int CreateOutput(const std::string& strPath, std::string& strReason) {
  // O_NONBLOCK makes opening a FIFO that has no reader fail with ENXIO, where a plain open would
  // wait for one.
  int nFd = open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
  if (nFd < 0) {
    strReason = errno == ENXIO ? "a FIFO with no reader" : hostsvc::ErrnoText(errno);
    return -1;
  }
  // Writes may wait (for a FIFO's reader) once the file is open.
  int nFlags = fcntl(nFd, F_GETFL);
  if (nFlags == -1 || fcntl(nFd, F_SETFL, nFlags & ~O_NONBLOCK) == -1) {
    strReason = hostsvc::ErrnoText(errno);
    close(nFd);
    return -1;
  }
  return nFd;
}

int StandardStreamAt(const std::string& strPath) {
  struct stat st;
  // A path that cannot be looked up matches no open stream; Open then reports why it cannot be
  // created.
  if (stat(strPath.c_str(), &st) != 0) return 0;
  // Device and inode together identify the file, whatever path leads to it. When both streams are
  // open on it, 1 is returned.
  for (int nFd : {1, 2}) {
    struct stat stOpen;
    const int nFlags = fcntl(nFd, F_GETFL);
    // A closed descriptor holds /dev/null for reading only: not an output.
    if (nFlags != -1 && (nFlags & O_ACCMODE) != O_RDONLY && fstat(nFd, &stOpen) == 0 &&
        stOpen.st_dev == st.st_dev && stOpen.st_ino == st.st_ino)
      return nFd;
  }
  return 0;
}

namespace {

constexpr int kMaxLinks = 40;  // as the kernel follows them

// strPath's folder ("." or "/" when it names none) and last name.
void SplitPath(const std::string& strPath, std::string& strDir, std::string& strBase) {
  const size_t nSlash = strPath.rfind('/');
  // "a.csv" gives "." and "a.csv", "/a.csv" gives "/" and "a.csv", and "out/" gives "out" and an
  // empty name, which FindWrittenFile refuses.
  strDir = nSlash == std::string::npos ? "." : nSlash == 0 ? "/" : strPath.substr(0, nSlash);
  strBase = nSlash == std::string::npos ? strPath : strPath.substr(nSlash + 1);
}

bool Fail(int nErrno, std::string& strReason) {
  strReason = hostsvc::ErrnoText(nErrno);
  return false;
}

// The file that a write to strPath reaches, as its folder (nDirFd, opened)
// and its name there, symbolic links in the last name followed, also a
// dangling one. Works for any path the kernel accepts: no longer path is
// made.
bool FindWrittenFile(const std::string& strPath, int& nDirFd, std::string& strBase,
                     std::string& strReason) {
  std::string strDir;
  SplitPath(strPath, strDir, strBase);
  nDirFd = open(strDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (nDirFd < 0) return Fail(errno, strReason);
  // Each turn treats the last name as a link and moves nDirFd to the folder of what it points to.
  // With "t.csv" linking to "old/u.csv", the first turn opens "old" and the second finds that
  // "u.csv" is no link.
  for (int nLinks = 0;; ++nLinks) {
    if (strBase.empty() || strBase == "." || strBase == "..") return Fail(EISDIR, strReason);
    char szLink[PATH_MAX];
    const ssize_t n = readlinkat(nDirFd, strBase.c_str(), szLink, sizeof(szLink));
    // EINVAL means the name exists but is no link, ENOENT that nothing is there yet; either way
    // this is the name to write.
    if (n < 0 && (errno == EINVAL || errno == ENOENT)) return true;  // no link
    if (n < 0) return Fail(errno, strReason);
    // readlinkat cuts a long target short without an error, so a full buffer may hold only part of
    // it.
    if (static_cast<size_t>(n) == sizeof(szLink)) return Fail(ENAMETOOLONG, strReason);
    if (nLinks == kMaxLinks) return Fail(ELOOP, strReason);
    SplitPath(std::string(szLink, static_cast<size_t>(n)), strDir, strBase);
    // A relative target is resolved from the link's own folder; openat ignores nDirFd for an
    // absolute one.
    const int nNext = openat(nDirFd, strDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    // Kept because close may change errno.
    const int nErrno = errno;
    close(nDirFd);
    nDirFd = nNext;
    if (nDirFd < 0) return Fail(nErrno, strReason);
  }
}

// Letters for a temporary name, from the kernel's random source (should it
// fail, names collide and the O_EXCL tries give up).
std::string RandomLetters(size_t nCount) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string strOut(nCount, 'a');
  unsigned char aBytes[16] = {};
  if (nCount <= sizeof(aBytes) && getrandom(aBytes, nCount, 0) == static_cast<ssize_t>(nCount))
    for (size_t i = 0; i < nCount; ++i) strOut[i] = kLetters[aBytes[i] % (sizeof(kLetters) - 1)];
  return strOut;
}

}  // namespace

COutputFile::~COutputFile() {
  // This comes before m_nDirFd is closed, since removing the temporary file needs the folder.
  Discard();
  if (m_pFile) fclose(m_pFile);
  if (m_nDirFd >= 0) close(m_nDirFd);
}

bool COutputFile::Open(const std::string& strPath, const std::string& strWhat,
                       std::string& strReason) {
  m_strName = strWhat + " '" + strPath + "'";
  // The assignment is meant: 1 or 2 ends the opening here with m_pFile left null, and 0 goes on to
  // open the path.
  if ((m_nStandardFd = StandardStreamAt(strPath))) return true;
  int nFd = CreateOutput(strPath, strReason);
  if (nFd < 0) return false;
  FILE* pFile = fdopen(nFd, "w");
  if (!pFile) close(nFd);
  return Start(pFile, strReason);
}

bool COutputFile::OpenReplacing(const std::string& strPath, const std::string& strWhat,
                                std::string& strReason) {
  if (StandardStreamAt(strPath)) return Open(strPath, strWhat, strReason);
  m_strName = strWhat + " '" + strPath + "'";
  if (!FindWrittenFile(strPath, m_nDirFd, m_strTarget, strReason)) return false;
  struct stat st {};
  const bool bExists = fstatat(m_nDirFd, m_strTarget.c_str(), &st, 0) == 0;
  // Renaming over a FIFO or a device would put a regular file in its place, so these are written
  // directly.
  if (bExists && !S_ISREG(st.st_mode)) return Open(strPath, strWhat, strReason);
  return Start(CreateTemporary(bExists, st.st_mode & 07777, strReason), strReason);
}

bool COutputFile::OpenTemporary(const std::string& strName, std::string& strReason) {
  m_strName = strName;
  return Start(tmpfile(), strReason);
}

FILE* COutputFile::CreateTemporary(bool bExists, mode_t nMode, std::string& strReason) {
  // ".NAME.XXXXXX" fits in a name when NAME does, cut short.
  const std::string strStem = "." + m_strTarget.substr(0, NAME_MAX - 8) + ".";
  int nFd = -1;
  for (int nTry = 0; nFd < 0 && nTry < 100; ++nTry) {
    // With NAME_MAX at 255, the stem keeps up to 247 bytes of the name; two dots and six letters
    // bring it to 255.
    m_strTemporary = strStem + RandomLetters(6);
    nFd = openat(m_nDirFd, m_strTemporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Only a name already taken is worth another try; any other error would come again.
    if (nFd < 0 && errno != EEXIST) break;
  }
  if (nFd < 0) {
    strReason = hostsvc::ErrnoText(errno);
    return nullptr;
  }
  // From here on Discard removes the file, also when the steps below fail.
  m_bPending = true;
  // The mode a file created by Open would have, or the replaced file's.
  if (!bExists) {
    // umask can only be read by setting it, so it is put back at once. A mask of 022 gives 0666 &
    // ~022 = 0644.
    mode_t nMask = umask(0);
    umask(nMask);
    nMode = 0666 & ~nMask;
  }
  FILE* pFile = fchmod(nFd, nMode) == 0 ? fdopen(nFd, "w") : nullptr;
  if (!pFile) {
    strReason = hostsvc::ErrnoText(errno);
    close(nFd);
  }
  return pFile;
}

bool COutputFile::Commit(std::string& strReason) {
  if (!m_bPending) return true;
  FILE* pFile = m_pFile;
  // fclose ends the stream even when it fails, so the destructor must not see it again. No Write
  // may follow.
  m_pFile = nullptr;
  // fclose writes out what is still buffered; only if that succeeds does the rename replace the
  // old file, in one step.
  if (fclose(pFile) == 0 &&
      renameat(m_nDirFd, m_strTemporary.c_str(), m_nDirFd, m_strTarget.c_str()) == 0) {
    m_bPending = false;
    return true;
  }
  strReason = hostsvc::ErrnoText(errno);
  // Discard acts only while m_bPending is set, so the flag is cleared after it.
  Discard();
  m_bPending = false;
  return false;
}

void COutputFile::Discard() const {
  if (m_bPending) unlinkat(m_nDirFd, m_strTemporary.c_str(), 0);
}

bool COutputFile::Start(FILE* pFile, std::string& strReason) {
  m_pFile = pFile;
  if (m_pFile) return true;
  // A reason that CreateTemporary gave is kept; otherwise errno tells why there is no stream.
  if (strReason.empty()) strReason = hostsvc::ErrnoText(errno);
  return false;
}

FILE* COutputFile::ReadBack() {
  // Only the stream of OpenTemporary can then be read: tmpfile opens it for reading and writing,
  // the other ways for writing alone.
  if (!m_pFile || fflush(m_pFile) != 0 || fseek(m_pFile, 0, SEEK_SET) != 0) return nullptr;
  return m_pFile;
}

bool COutputFile::Write(const char* pData, size_t nSize, std::string& strReason) {
  int nErrno = 0;
  if (m_nStandardFd) {
    if (WriteStandard(m_nStandardFd, std::string(pData, nSize), nErrno)) return true;
    return Fail(nErrno, strReason);
  }
  if (fwrite(pData, 1, nSize, m_pFile) == nSize && fflush(m_pFile) == 0) return true;
  return Fail(errno, strReason);
}

}  // namespace swhost
