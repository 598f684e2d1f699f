/*
 * Gives access to the stack sampler, resolved from a plug-in or reported as not built in.
 */
#include "syswatch-host/common/ThreadSampler.h"

#include "syswatch-host/common/Console.h"
#include "syswatch-host/common/Plugin.h"

namespace swhost {

#if SYSWATCH_HOTTHREADS

IThreadSampler* ThreadSampler() {
  using SamplerFn = IThreadSampler* (*)();
  // Function statics are initialised once, so a failed load is remembered as null and not tried
  // again.
  static const auto pfnSampler = reinterpret_cast<SamplerFn>(
      LoadPluginEntry(kSamplerPluginFile, kSamplerPluginEntry, "hot-threads"));
  static IThreadSampler* const pSampler = pfnSampler ? pfnSampler() : nullptr;
  return pSampler;
}

#else  // built without the sampler

IThreadSampler* ThreadSampler() {
  Say(kWithoutSampler);
  return nullptr;
}

#endif

}  // namespace swhost
