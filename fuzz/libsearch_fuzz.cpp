// libFuzzer target of check-host's library search: the input is a program
// that the search maps with all it names (its needed libraries found through
// its own run paths with their "$" tokens, the library path, the cache and the
// default directory) and then loads again as a library; and it is an
// ld.so.cache image, read both directly and as the search's cache. All of it
// stays in one scratch directory unless the input names another; an input
// that could name a device, or a file of the kernel's, is passed over, since
// the search opens what a file names.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/ScratchFile.h"
#include "syswatch-host/elf/LibraryClosure.h"

namespace {

volatile size_t g_nSink;  // where the answers go, so that none is optimised away

CScratchFile g_host("libsearch_fuzz", "host");

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  std::string_view strInput(reinterpret_cast<const char*>(pData), nSize);
  for (std::string_view strKept : {"dev", "proc", "sys"})
    if (strInput.find(strKept) != std::string_view::npos) return -1;

  const std::string strImage(strInput);
  size_t nAnswers = swhost::ParseLdCache(strImage, {"x86-64-v3", "x86-64-v2"}).size();

  const std::string& strDir = g_host.Dir();
  const std::string& strHost = g_host.Path();
  g_host.Write(pData, nSize);
  swhost::SearchPaths paths;
  paths.vecLibraryPath = {strDir};
  paths.strCacheFile = strHost;
  paths.vecDefaultDirs = {strDir};
  paths.vecSubdirs = {"glibc-hwcaps/x86-64-v2", "tls"};
  paths.strLib = "lib/x86_64-linux-gnu";
  paths.strPlatform = "haswell";
  swhost::CLibraryClosure closure(paths);
  std::string strReason;
  if (closure.Add(strHost, true, strReason)) closure.Add(strHost, false, strReason);
  for (size_t nFile = 0; nFile < closure.Files().size(); ++nFile)
    nAnswers += closure.SearchList(nFile).size();
  nAnswers += closure.Problems().size() + closure.GlobalScope().size() + closure.Known("host") +
              strReason.size();
  g_nSink = nAnswers;
  return 0;
}
