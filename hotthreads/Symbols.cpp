/*
 * Turns code addresses of this process into function names with source lines, and into rules for
 * stepping from a frame to its caller, both through one libdwfl session opened in the constructor.
 * Lookup and RuleAt answer from maps kept in the object and call Resolve and FindRule on an
 * address's first query. Without a session, names come out as "[unknown]" and no rule is found.
 * The code allocates, so it has no place in the signal handler.
 */
#include "hotthreads/Symbols.h"

#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace hotthreads {

namespace {

// A separate debug file by the module's build id, where Debian's debug
// symbol packages put it. libdw's standard search is not used: it loads the
// debuginfod client, and with it a web client's libraries, into the host
// (and with DEBUGINFOD_URLS set would fetch files while it samples).
int FindLocalDebuginfo(Dwfl_Module* pModule, void**, const char*, GElf_Addr, const char*,
                       const char*, GElf_Word, char** ppszDebugFile) {
  const unsigned char* pBits = nullptr;
  GElf_Addr nVaddr = 0;
  const int nLength = dwfl_module_build_id(pModule, &pBits, &nVaddr);
  // The first byte names the directory and the rest the file, so a shorter id has no path: the
  // bytes ab cd ef give ab/cdef.debug.
  if (nLength < 2) return -1;
  std::string strPath = "/usr/lib/debug/.build-id/";
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < nLength; ++i) {
    strPath += kHex[pBits[i] >> 4];
    strPath += kHex[pBits[i] & 15];
    if (i == 0) strPath += '/';
  }
  strPath += ".debug";
  const int nFd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (nFd >= 0) *ppszDebugFile = strdup(strPath.c_str());
  return nFd;
}

char* g_pszDebuginfoPath = nullptr;

const Dwfl_Callbacks g_callbacks = {dwfl_linux_proc_find_elf, FindLocalDebuginfo, nullptr,
                                    &g_pszDebuginfoPath};

// The file name of a module's path.
std::string BaseName(const char* pszPath) {
  const char* pszSlash = strrchr(pszPath, '/');
  return pszSlash != nullptr ? pszSlash + 1 : pszPath;
}

}  // namespace

std::string Demangle(const char* pszName) {
  int nStatus = 0;
  char* pszDemangled = abi::__cxa_demangle(pszName, nullptr, nullptr, &nStatus);
  // Null for a name that is not mangled, such as a C function's, which is returned as it stands.
  if (pszDemangled == nullptr) return pszName;
  std::string strName(pszDemangled);
  free(pszDemangled);
  return strName;
}

CSymbols::CSymbols() {
  m_pDwfl = dwfl_begin(&g_callbacks);
  if (m_pDwfl == nullptr) return;
  dwfl_report_begin(m_pDwfl);
  const int nResult = dwfl_linux_proc_report(m_pDwfl, getpid());
  // The report is closed even when reading the mappings failed; either failure drops the session,
  // and Resolve and FindRule test for the null pointer.
  if (dwfl_report_end(m_pDwfl, nullptr, nullptr) != 0 || nResult != 0) {
    dwfl_end(m_pDwfl);
    m_pDwfl = nullptr;
  }
}

CSymbols::~CSymbols() {
  if (m_pDwfl != nullptr) dwfl_end(m_pDwfl);
}

const CFrame& CSymbols::Lookup(uintptr_t nPc, bool bReturn) {
  // A return address points past its call, perhaps already at the next line or, after a call that
  // never returns, at the next function. One byte back lies within the call: 0x1005 is looked up,
  // and cached, as 0x1004.
  const uintptr_t nAddr = bReturn && nPc > 0 ? nPc - 1 : nPc;
  auto it = m_cache.find(nAddr);
  if (it == m_cache.end()) it = m_cache.emplace(nAddr, Resolve(nAddr)).first;
  return it->second;
}

const CFrameRule* CSymbols::RuleAt(uintptr_t nPc) {
  auto it = m_rules.find(nPc);
  if (it == m_rules.end()) {
    CFrameRule rule;
    // A failed search is kept as an empty optional, so an address without a rule is not searched
    // again.
    it = m_rules.emplace(nPc, FindRule(nPc, rule) ? std::optional<CFrameRule>(rule) : std::nullopt)
             .first;
  }
  return it->second ? &*it->second : nullptr;
}

namespace {

constexpr Dwarf_Word kFramePointer = 6;  // rbp in the x86-64 DWARF numbering
constexpr Dwarf_Word kStackPointer = 7;  // rsp
constexpr int kReturnAddress = 16;       // the return address column

// A saved register's place as an expression of the frame's address: the
// address alone, or plus a constant.
bool OffsetFromCfa(const Dwarf_Op* pOps, size_t nOps, int64_t& nOffset) {
  if (nOps == 0 || pOps[0].atom != DW_OP_call_frame_cfa) return false;
  if (nOps == 1) {
    nOffset = 0;
    return true;
  }
  if (nOps == 2 && pOps[1].atom == DW_OP_plus_uconst) {
    // The constant is unsigned here; the cast wraps it back, so 2^64 - 16 becomes -16, a register
    // saved below the frame's address.
    nOffset = static_cast<int64_t>(pOps[1].number);
    return true;
  }
  if (nOps == 3 && pOps[1].atom == DW_OP_consts && pOps[2].atom == DW_OP_plus) {
    nOffset = static_cast<int64_t>(pOps[1].number);
    return true;
  }
  return false;
}

}  // namespace

bool CSymbols::FindRule(uintptr_t nPc, CFrameRule& rule) const {
  Dwfl_Module* pModule = m_pDwfl != nullptr ? dwfl_addrmodule(m_pDwfl, nPc) : nullptr;
  if (pModule == nullptr) return false;
  Dwarf_Addr nBias = 0;
  Dwarf_CFI* pCfi = dwfl_module_eh_cfi(pModule, &nBias);
  if (pCfi == nullptr) pCfi = dwfl_module_dwarf_cfi(pModule, &nBias);
  Dwarf_Frame* pFrame = nullptr;
  // The tables hold the module's own addresses, so the bias that came with the table in use is
  // subtracted first.
  if (pCfi == nullptr || dwarf_cfi_addrframe(pCfi, nPc - nBias, &pFrame) != 0) return false;
  bool bFollowed = false;
  Dwarf_Op* pOps = nullptr;
  size_t nOps = 0;
  // Only a frame address of rsp or rbp plus a constant is followed: rsp + 16 arrives as one
  // operation with number 7 and number2 16.
  if (dwarf_frame_cfa(pFrame, &pOps, &nOps) == 0 && nOps == 1 && pOps[0].atom == DW_OP_bregx &&
      (pOps[0].number == kStackPointer || pOps[0].number == kFramePointer)) {
    rule.bFromFramePointer = pOps[0].number == kFramePointer;
    rule.nCfaOffset = static_cast<int64_t>(pOps[0].number2);
    Dwarf_Op opsMem[3];
    pOps = nullptr;
    nOps = 0;
    const int nResult =
        dwarf_frame_register(pFrame, static_cast<int>(kFramePointer), opsMem, &pOps, &nOps);
    if (nResult == 0 && nOps == 0) {
      bFollowed = true;  // the same value, or undefined: the caller's rbp as it is
    } else if (nResult == 0 && OffsetFromCfa(pOps, nOps, rule.nFpOffset)) {
      rule.bFpSaved = true;
      bFollowed = true;
    }
  }
  Dwarf_Op returnMem[3];
  pOps = nullptr;
  nOps = 0;
  // With no operations, libdw leaves pOps at returnMem for an undefined register and null for an
  // unchanged one. An undefined return address marks the outermost frame.
  rule.bOutermost = dwarf_frame_register(pFrame, kReturnAddress, returnMem, &pOps, &nOps) == 0 &&
                    nOps == 0 && pOps == returnMem;
  free(pFrame);
  // An outermost frame counts as found even when its frame address was not followed, so the
  // offsets mean nothing unless bOutermost is false.
  return bFollowed || rule.bOutermost;
}

CFrame CSymbols::Resolve(uintptr_t nAddr) const {
  CFrame frame;
  frame.strFunction = "[unknown]";
  if (m_pDwfl == nullptr) return frame;
  Dwfl_Module* pModule = dwfl_addrmodule(m_pDwfl, nAddr);
  if (pModule == nullptr) return frame;
  GElf_Off nOffset = 0;
  GElf_Sym symbol;
  const char* pszName =
      dwfl_module_addrinfo(pModule, nAddr, &nOffset, &symbol, nullptr, nullptr, nullptr);
  if (pszName != nullptr && *pszName != '\0') {
    frame.strFunction = Demangle(pszName);
  } else {
    const char* pszModule =
        dwfl_module_info(pModule, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (pszModule != nullptr) frame.strFunction = "[" + BaseName(pszModule) + "]";
  }
  Dwfl_Line* pLine = dwfl_module_getsrc(pModule, nAddr);
  int nLine = 0;
  const char* pszFile =
      pLine != nullptr ? dwfl_lineinfo(pLine, nullptr, &nLine, nullptr, nullptr, nullptr) : nullptr;
  if (pszFile != nullptr && nLine > 0) {
    frame.strFile = pszFile;
    frame.nLine = static_cast<unsigned>(nLine);
  }
  return frame;
}

}  // namespace hotthreads
