// minimal-host: the smallest host of the SysWatch module. It links the
// reference host library, which provides what the module binds to when it
// is loaded (thread utility, logger, message transmitter, monitor), loads
// the installed module with dlopen, lets a thread of its own work, asks the
// module for its thread report, prints it and stops the module.
#include <dlfcn.h>

#include <atomic>
#include <cstdio>

#include "host/MsgTransmit.h"
#include "host/QelUtil.h"
#include "hostsvc/MsgTransmit.h"
#include "module/ModuleBase.h"

namespace {

// A thread of the host that keeps one CPU busy until it is stopped, so that
// the module has something to see.
class CBusyThread : public qel::CThreadUtil {
 public:
  void run() override {
    SetThreadName("Busy");
    while (!m_bStop.load(std::memory_order_relaxed)) {
    }
  }
  void Stop() {
    m_bStop = true;
    waitForThreadFinish();
  }

 private:
  std::atomic<bool> m_bStop{false};
};

// The module's two entry points, the only symbols a host looks up in it.
struct ModuleEntries {
  GetModuleBaseFn pfnGetModuleBase = nullptr;
  RemoveModuleFn pfnRemoveModule = nullptr;
};

void* LoadModule(const char* pszPath, ModuleEntries& entries) {
  void* pHandle = dlopen(pszPath, RTLD_NOW | RTLD_LOCAL);
  if (!pHandle) {
    std::fprintf(stderr, "minimal-host: %s\n", dlerror());
    return nullptr;
  }
  entries.pfnGetModuleBase = reinterpret_cast<GetModuleBaseFn>(dlsym(pHandle, "GetModuleBase"));
  entries.pfnRemoveModule = reinterpret_cast<RemoveModuleFn>(dlsym(pHandle, "RemoveModule"));
  if (entries.pfnGetModuleBase && entries.pfnRemoveModule) return pHandle;
  std::fprintf(stderr, "minimal-host: %s has no GetModuleBase or RemoveModule\n", pszPath);
  dlclose(pHandle);
  return nullptr;
}

// The module answers through the host's transmitter; the reference
// transmitter hands every message it is to send to this listener.
bool PrintMessage(const hostsvc::SentMsg& msg) {
  std::printf("%s\t%s\n", msg.strType.c_str(), msg.strBody.c_str());
  return true;
}

}  // namespace

int main() {
  ModuleEntries entries;
  void* pHandle = LoadModule(SYSWATCH_MODULE, entries);
  if (!pHandle) return 1;
  hostsvc::DefaultMsgTransmit().SetListener(PrintMessage);

  CBusyThread busy;
  busy.startThread();
  IModuleBase* pModule = entries.pfnGetModuleBase();
  bool bStarted = pModule->StartWork();
  if (bStarted) {
    // The module's first pass measures the process for 2 s and, the process
    // being busy, every thread for 2 s more; then its table holds them all.
    qel::CToolUtil::msleep(5000);
    GetMsgTransmitInstance()->DeliverMsg("T_MSG_SYS_INFO", R"({"op":"thread_info"})");
  } else {
    std::fprintf(stderr, "minimal-host: the module did not start\n");
  }
  pModule->StopWork();  // waits for the module's current pass, up to about 5 s
  entries.pfnRemoveModule();
  busy.Stop();
  dlclose(pHandle);
  return bStarted ? 0 : 1;
}
