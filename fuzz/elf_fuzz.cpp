// libFuzzer target of check-host's ELF reader: any image is read (or
// refused) within its bounds, and every question check-host asks of a read
// file is answered within them too: the names it holds, its references
// looked up in its own hash tables, its version needs in its own version
// definitions.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "syswatch-host/elf/ElfFile.h"

// Where the answers go, so that none is optimised away.
volatile size_t g_nSink;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  std::unique_ptr<swhost::CElfFile> pFile;
  std::string strReason;
  if (swhost::CElfFile::Parse(pData, nSize, pFile, strReason) != swhost::ElfRead::kOk) return 0;
  size_t nBytes = pFile->RefusedAsLibrary(true).size() + pFile->RefusedAsLibrary(false).size();
  nBytes += pFile->Interpreter().size() + pFile->Soname().size() + pFile->Rpath().size() +
            pFile->Runpath().size() + pFile->NoDefaultLib() + pFile->DefinesVersions();
  for (std::string_view strNeeded : pFile->Needed()) nBytes += strNeeded.size();
  for (const swhost::ElfReference& reference : pFile->References()) {
    nBytes += reference.strName.size() + reference.version.strFile.size();
    const swhost::ElfVersion* pVersion = reference.bVersioned ? &reference.version : nullptr;
    nBytes += pFile->Defines(reference.strName, pVersion, reference.bPlt);
    nBytes += pFile->Defines(reference.strName, nullptr, !reference.bPlt);
  }
  for (const swhost::ElfVersionNeed& need : pFile->VersionNeeds())
    nBytes += pFile->DefinesVersion(need.nHash, need.strVersion) + need.strFile.size();
  // Names a module's import table holds, looked up whether referenced or not.
  nBytes += pFile->Defines("GetMsgTransmitInstance", nullptr, true);
  nBytes += pFile->Defines("_ZN11CSingletonI8CMonitorE11m_pInstanceE", nullptr, false);
  g_nSink = nBytes;
  return 0;
}
