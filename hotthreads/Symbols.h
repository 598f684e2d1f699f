// Names the code addresses of this process with elfutils' libdw: the
// function (demangled), and its file and line where debug information
// exists. Reads the process's mappings once, when made; not thread-safe
// (one per sampling, on the sampling thread).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "hotthreads/Sampler.h"

struct Dwfl;

namespace hotthreads {

class CSymbols {
 public:
  CSymbols();
  ~CSymbols();

  // The frame at nPc; bReturn says that nPc is a return address, whose call
  // is the instruction before it.
  const CFrame& Lookup(uintptr_t nPc, bool bReturn);
  // Whether the code at nPc has its return address nWord words above the
  // stack pointer, its frame not (yet) set up: the call frame information
  // puts the frame's address at the stack pointer plus an offset.
  bool ReturnSlot(uintptr_t nPc, uint32_t& nWord);

 private:
  CSymbols(const CSymbols&) = delete;
  CSymbols& operator=(const CSymbols&) = delete;
  CFrame Resolve(uintptr_t nAddr) const;
  int64_t FindReturnSlot(uintptr_t nPc) const;

  Dwfl* m_pDwfl = nullptr;  // null when the process's modules could not be read
  std::map<uintptr_t, CFrame> m_cache;
  std::map<uintptr_t, int64_t> m_slots;  // ReturnSlot's, -1 for none
};

// The demangled form of a symbol's name; the name itself when it is not a
// mangled C++ name.
std::string Demangle(const char* pszName);

}  // namespace hotthreads
