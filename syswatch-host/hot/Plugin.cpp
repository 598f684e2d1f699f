// The hot-threads plug-in's one entry point, which syswatch-host looks up by
// name (kSamplerPluginEntry) once it has loaded the plug-in: the sampling of
// `run --hot-threads` through the hot-threads library, which answers the
// host's hot-threads request from the moment it is loaded.
#include <string>
#include <vector>

#include "hotthreads/Folded.h"
#include "hotthreads/Sampler.h"
#include "syswatch-host/common/ThreadSampler.h"

namespace {

// A function's name without its parameters: "ns::Work(int) const" -> "ns::Work".
std::string ShortName(const std::string& strName) {
  if (strName.empty() || strName.back() == ']') return strName;
  int nDepth = 0;
  for (size_t i = strName.size(); i-- > 0;) {
    if (strName[i] == ')') ++nDepth;
    if (strName[i] == '(' && --nDepth == 0) return i == 0 ? strName : strName.substr(0, i);
  }
  return strName;
}

// The busiest thread's line: its hottest stack's share and innermost frames.
std::string HotText(const hotthreads::CThreadProfile& profile) {
  std::string strText = hotthreads::ThreadFrame(profile) + ": ";
  if (!profile.strRefused.empty()) return strText + profile.strRefused;
  if (profile.lStacks.empty()) return strText + "no samples (it did not run)";
  const hotthreads::CStack& top = profile.lStacks[0];
  strText +=
      std::to_string((top.nCount * 100 + profile.nSamples / 2) / profile.nSamples) + " % in ";
  constexpr size_t kShown = 4;
  for (size_t i = 0; i < top.lFrames.size() && i < kShown; ++i) {
    if (i != 0) strText += " < ";
    strText += ShortName(top.lFrames[top.lFrames.size() - 1 - i].strFunction);
  }
  return strText;
}

class CSampler : public swhost::IThreadSampler {
 public:
  bool Check(std::string& strError) override {
    return hotthreads::CheckOptions(hotthreads::CSamplerOptions(), strError);
  }

  bool Sample(const std::vector<long>& lTids, unsigned nMs, std::string& strFolded,
              std::string& strHot, std::string& strError) override {
    hotthreads::CSampleRequest request;
    request.lTids = lTids;
    request.nDurationMs = nMs;
    std::vector<hotthreads::CThreadProfile> lProfiles;
    if (!hotthreads::SampleThreads(request, hotthreads::CSamplerOptions(), lProfiles, strError))
      return false;
    for (const hotthreads::CThreadProfile& profile : lProfiles)
      strFolded += hotthreads::FoldedLines(profile);
    if (!lProfiles.empty()) strHot = HotText(lProfiles[0]);
    return true;
  }
};

}  // namespace

extern "C" swhost::IThreadSampler* SysWatchHostThreadSampler() {
  static CSampler sampler;
  return &sampler;
}
