// A file that a run writes, as the trace is written: into a temporary file
// beside the one named, put in its place only once complete, so that a run
// that fails or is stopped leaves the old file as it was. Anything but a
// regular file (a FIFO, a terminal) is written directly.
#pragma once

#include <atomic>
#include <cstdio>
#include <string>

namespace swhost {

class COutputFile {
 public:
  COutputFile() = default;
  ~COutputFile();  // removes a temporary file not put in place

  // strWhat names the file in messages ("OpenMetrics file 'PATH'"). False,
  // with the reason, when it cannot be made.
  bool OpenReplacing(const std::string& strPath, const std::string& strWhat,
                     std::string& strReason);
  std::FILE* File() const { return m_pFile; }
  // Puts the temporary file in the named one's place. False, with the
  // reason, when it cannot; the temporary file is then removed.
  bool Commit(std::string& strReason);
  // Removes the temporary file not yet committed; callable from another
  // thread while the file is written.
  void Discard() const;
  const std::string& Name() const { return m_strName; }

 private:
  COutputFile(const COutputFile&) = delete;
  COutputFile& operator=(const COutputFile&) = delete;

  std::FILE* m_pFile = nullptr;
  std::string m_strName;
  std::string m_strTarget;
  std::string m_strTemporary;
  // m_strTemporary names a file to remove; set once it is named, so that
  // Discard on another thread reads it whole.
  std::atomic<bool> m_bPending = false;
};

}  // namespace swhost
