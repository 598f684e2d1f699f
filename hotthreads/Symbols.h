// Names the code addresses of this process with elfutils' libdw: the
// function (demangled), and its file and line where debug information
// exists. Reads the process's mappings once, when made; not thread-safe
// (one per sampling, on the sampling thread).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "hotthreads/Sampler.h"

struct Dwfl;

namespace hotthreads {

// The part of a frame's call frame information that an unwinding of the
// x86-64 stack needs: where the frame starts (the stack pointer before the
// call, its return address just below) and where the caller's frame
// pointer register was saved.
struct CFrameRule {
  bool bFromFramePointer = false;  // the frame's address from rbp, else from rsp
  int64_t nCfaOffset = 0;          // added to that register
  bool bFpSaved = false;           // rbp saved at the frame's address + nFpOffset
  int64_t nFpOffset = 0;           // else rbp is the caller's as it is
  bool bOutermost = false;         // no return address: the thread's first frame
};

class CSymbols {
 public:
  CSymbols();
  ~CSymbols();

  // The frame at nPc; bReturn says that nPc is a return address, whose call
  // is the instruction before it.
  const CFrame& Lookup(uintptr_t nPc, bool bReturn);
  // How to find the caller's frame from the code at nPc, by its call frame
  // information; null when there is none or it is of a form not followed.
  const CFrameRule* RuleAt(uintptr_t nPc);

 private:
  CSymbols(const CSymbols&) = delete;
  CSymbols& operator=(const CSymbols&) = delete;
  CFrame Resolve(uintptr_t nAddr) const;
  bool FindRule(uintptr_t nPc, CFrameRule& rule) const;

  Dwfl* m_pDwfl = nullptr;  // null when the process's modules could not be read
  std::map<uintptr_t, CFrame> m_cache;
  std::map<uintptr_t, std::optional<CFrameRule>> m_rules;
};

// The demangled form of a symbol's name; the name itself when it is not a
// mangled C++ name.
std::string Demangle(const char* pszName);

}  // namespace hotthreads
