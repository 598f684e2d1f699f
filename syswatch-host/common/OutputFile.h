// A file that a run writes: created or emptied as it starts, or, to be
// replaced, written into a temporary file beside it that is put in its place
// only once complete, so that a run that fails or is stopped leaves the old
// file as it was. The file that standard output or error is open on is
// written through that descriptor, after what is there; anything else that
// is no regular file (a FIFO, a terminal) is written directly.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <string>

namespace swhost {

// Opens strPath for writing, created or emptied, without ever waiting: a
// FIFO with no reader is refused. The descriptor, or -1 with the reason.
int CreateOutput(const std::string& strPath, std::string& strReason);

// 1 or 2 when strPath names the file that standard output or error is open
// on for writing (also as /dev/stdout or /proc/self/fd/1), else 0.
int StandardStreamAt(const std::string& strPath);

class COutputFile {
 public:
  COutputFile() = default;
  ~COutputFile();  // removes a temporary file not put in place

  // strWhat names the file in messages: "trace" gives "trace 'PATH'". False,
  // with the reason, when the file cannot be made.
  bool Open(const std::string& strPath, const std::string& strWhat, std::string& strReason);
  // The same, but a regular file (or none) at strPath is left as it is until
  // Commit: what is written goes into a temporary file beside it
  // (".NAME.XXXXXX", NAME cut short when that would be too long a name). A
  // symbolic link stays one, also a dangling one: the file it points to is
  // written.
  bool OpenReplacing(const std::string& strPath, const std::string& strWhat,
                     std::string& strReason);
  // An unnamed temporary file, to be read back; strName names it in messages.
  bool OpenTemporary(const std::string& strName, std::string& strReason);

  bool IsOpen() const { return m_pFile || m_nStandardFd; }
  // Writes and flushes at once, so that the file can be watched while the
  // run goes on. False, with the reason, when it could not be written.
  bool Write(const char* pData, size_t nSize, std::string& strReason);
  // Puts the temporary file in the named one's place (nothing to do when it
  // was written directly). False, with the reason, when it cannot; the
  // temporary file is then removed.
  bool Commit(std::string& strReason);
  // Removes the temporary file not yet committed (the destructor does too);
  // callable from another thread while the file is written.
  void Discard() const;
  // True when writes go into a temporary file, not the named one.
  bool Replacing() const { return m_bPending; }
  // 1 or 2 when writes go to standard output or error, else 0.
  int StandardStream() const { return m_nStandardFd; }
  const std::string& Name() const { return m_strName; }
  // The folder of the file written, kept open as long as this is (O_PATH);
  // -1 when none is known (standard output or error, a plain Open).
  int FolderFd() const { return m_nDirFd; }
  // The file from its start, to be read back; null when none is open or it
  // cannot be read.
  std::FILE* ReadBack();

 private:
  COutputFile(const COutputFile&) = delete;
  COutputFile& operator=(const COutputFile&) = delete;

  bool Start(std::FILE* pFile, std::string& strReason);
  // Creates the temporary file in m_nDirFd beside m_strTarget.
  std::FILE* CreateTemporary(bool bExists, mode_t nMode, std::string& strReason);

  std::FILE* m_pFile = nullptr;
  int m_nStandardFd = 0;  // 1 or 2: writes go there, not to m_pFile
  std::string m_strName;
  int m_nDirFd = -1;        // the folder of the file written by OpenReplacing
  std::string m_strTarget;  // what the temporary file is renamed to, in m_nDirFd
  std::string m_strTemporary;
  // m_nDirFd and m_strTemporary name a file to remove; set once they do, so
  // that Discard on another thread reads them whole.
  std::atomic<bool> m_bPending = false;
};

}  // namespace swhost
