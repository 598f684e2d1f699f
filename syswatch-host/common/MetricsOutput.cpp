#include "syswatch-host/common/MetricsOutput.h"

#include <dlfcn.h>

#include "syswatch-host/common/Console.h"
#include "syswatch-host/common/ModuleLoader.h"

namespace swhost {

#if SYSWATCH_EXPORTER

namespace {

using MakeFn = IMetricsOutput* (*)(MetricsKind eKind);

// The plug-in's entry; null, having said why, when it cannot be loaded.
MakeFn LoadPlugin() {
  const std::string strPath = FileBesideProgram(kMetricsPluginFile);
  if (strPath.empty()) {
    Say("cannot find the metrics plug-in: this program cannot read where it is (/proc/self/exe)");
    return nullptr;
  }
  // Never closed: the outputs it makes run its code until the program ends.
  void* pHandle = dlopen(strPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  std::string strReason;
  MakeFn pfnMake = nullptr;
  if (!pHandle)
    strReason = DlReason(strPath);
  else if (!(pfnMake = reinterpret_cast<MakeFn>(dlsym(pHandle, kMetricsPluginEntry))))
    strReason = std::string("it has no ") + kMetricsPluginEntry;
  if (!pfnMake) Say("cannot load the metrics plug-in '" + strPath + "': " + strReason);
  return pfnMake;
}

}  // namespace

std::unique_ptr<IMetricsOutput> MakeMetricsOutput(MetricsKind eKind) {
  static const MakeFn pfnMake = LoadPlugin();
  return std::unique_ptr<IMetricsOutput>(pfnMake ? pfnMake(eKind) : nullptr);
}

#else  // built without the exporter

std::unique_ptr<IMetricsOutput> MakeMetricsOutput(MetricsKind) {
  Say("this syswatch-host is built without the exporter (prometheus-cpp)");
  return nullptr;
}

#endif

}  // namespace swhost
