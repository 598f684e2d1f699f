// The seam between the host's utility library and the machine: how the
// library sleeps and reads files. The default is the real machine; tests
// install a simulated one so that the module runs on a virtual clock.
#pragma once

#include <string>
#include <vector>

namespace hostsvc {

class Env {
 public:
  virtual ~Env();
  // Backs qel::CToolUtil::msleep.
  virtual void SleepMs(unsigned long nMs);
  // Backs qel::CFileUtil::ReadFileLineToList.
  virtual bool ReadFileLines(const std::string& strPath, std::vector<std::string>& lLines,
                             unsigned int nLimit);
};

// The environment in use; never null.
Env& CurrentEnv();
// Installs pEnv (null restores the real one); returns the previous one. The
// caller keeps ownership, and keeps pEnv alive until no call through it can
// still run (a thread may be inside its SleepMs when it is replaced).
Env* SetEnv(Env* pEnv);

// Installs an environment for its own lifetime and then restores the one it
// found. A subclass of Env that installs itself holds one as its last member,
// so that it is installed only when fully built and removed before it goes.
class ScopedEnv {
 public:
  explicit ScopedEnv(Env* pEnv) : m_pPrev(SetEnv(pEnv)) {}
  ~ScopedEnv() { SetEnv(m_pPrev); }

 private:
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  Env* const m_pPrev;
};

// An environment that passes every call on to another one (not owned, kept
// alive by the caller); a subclass overrides what it changes.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env& target) : m_target(target) {}
  Env& Target() const { return m_target; }

  void SleepMs(unsigned long nMs) override { m_target.SleepMs(nMs); }
  bool ReadFileLines(const std::string& strPath, std::vector<std::string>& lLines,
                     unsigned int nLimit) override {
    return m_target.ReadFileLines(strPath, lLines, nLimit);
  }

 private:
  Env& m_target;
};

// The real file read: one open, reads into one buffer until end of file or
// nLimit bytes, then splits at '\n'. A final line without '\n' counts. A
// file below this process's /proc/<pid>/task or /proc/self/task opens
// relative to a descriptor of its /proc directory kept for the process (the
// host must not close descriptors it does not own; if it does, the read
// notices and opens by the full path); a /proc stat file, which the kernel
// hands out whole, ends at a first read that stops short of the buffer at
// the end of a line. A thread's stat file read with a limit of 4096 or more
// stays open for the next read of it (hostsvc/KeptStatFiles.h).
bool ReadFileLinesFromDisk(const std::string& strPath, std::vector<std::string>& lLines,
                           unsigned int nLimit);

// Appends the lines of pData to lLines: split at '\n', a final line without
// '\n' counts, no empty element for a trailing '\n'.
void SplitLines(const char* pData, size_t nSize, std::vector<std::string>& lLines);

}  // namespace hostsvc
