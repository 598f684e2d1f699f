// The sampler of this program's own threads' stacks (the hot-threads
// library), in a plug-in of this program (kSamplerPluginFile) that `run
// --hot-threads` and `send` of the host's hot-threads request load, so that
// every other run maps none of the sampler's libraries (elfutils' libdw and
// those under it, protobuf). Loading it also registers the library's answer
// to that request with the process's transmitter.
#pragma once

#include <string>
#include <vector>

namespace swhost {

class IThreadSampler {
 public:
  virtual ~IThreadSampler() = default;
  // False, having set strError, when the sampler cannot take its signal.
  virtual bool Check(std::string& strError) = 0;
  // Samples lTids for nMs: their folded stacks appended to strFolded, the
  // first thread's hottest frames as one line in strHot; false, having set
  // strError, when the sampling was refused whole.
  virtual bool Sample(const std::vector<long>& lTids, unsigned nMs, std::string& strFolded,
                      std::string& strHot, std::string& strError) = 0;
};

inline constexpr char kSamplerPluginFile[] = "libsyswatch-host-hot.so";
inline constexpr char kSamplerPluginEntry[] = "SysWatchHostThreadSampler";
// What a program built without the sampler says of it.
inline constexpr char kWithoutSampler[] =
    "this syswatch-host is built without the hot-threads sampler (elfutils' libdw)";

// The plug-in's sampler, loaded at the first call and kept until the
// program ends; null, having said in one line why, when it cannot be had
// (or the program is built without the sampler).
IThreadSampler* ThreadSampler();

}  // namespace swhost
