// What the dynamic loader reads of one ELF file: the symbols it exports, the
// ones it needs bound from elsewhere, the libraries it names and where it
// says to look for them. Only 64-bit little-endian x86-64 executables and
// shared objects are read; anything else is refused with a reason. Every
// offset is checked against the file's size, so a truncated or hostile file
// is refused, never read out of bounds.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace swhost {

struct ElfDynamic {
  std::string strSoname;             // DT_SONAME; empty when none
  std::vector<std::string> lNeeded;  // DT_NEEDED, in file order
  std::string strRpath;              // DT_RPATH; empty when DT_RUNPATH exists, as ld.so reads it
  std::string strRunpath;            // DT_RUNPATH
  bool bHasRunpath = false;
  std::vector<std::string> lDefined;   // symbols others can bind to (mangled names)
  std::vector<std::string> lRequired;  // undefined symbols that must be bound; weak ones left out
};

// Reads the image of an ELF file. False, with the reason, when it is not one
// this program reads or is malformed.
bool ParseElf(const unsigned char* pData, size_t nSize, ElfDynamic& elf, std::string& strReason);

// Reads the file at strPath. False, with the reason (missing, unreadable, not
// a regular file, or as ParseElf), otherwise.
bool ReadElfFile(const std::string& strPath, ElfDynamic& elf, std::string& strReason);

}  // namespace swhost
