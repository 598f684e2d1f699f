// The writable mappings of this process, where thread stacks live: the
// handler checks each frame it follows against them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hotthreads {

struct CRange {
  uintptr_t nBegin = 0;
  uintptr_t nEnd = 0;  // past the last byte
};

// Appends the read-write mappings of the lines of a maps file to lRanges, in
// ascending order; lines that do not read as a mapping are left out.
void ParseWritableRanges(const std::vector<std::string>& lLines, std::vector<CRange>& lRanges);

// The mappings of executable code among the lines of a maps file, as one
// text: it changes when a library is loaded or unloaded.
std::string CodeMappings(const std::vector<std::string>& lLines);

// Reads /proc/self/maps into lRanges and strCode; false when it cannot be
// read.
bool ReadMappings(std::vector<CRange>& lRanges, std::string& strCode);

// The range of pRanges (nCount, ascending, disjoint) holding nAddr, or null.
// Async-signal-safe.
const CRange* FindRange(const CRange* pRanges, size_t nCount, uintptr_t nAddr);

}  // namespace hotthreads
