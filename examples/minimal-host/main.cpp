// minimal-host: the smallest host of the SysWatch module. It links the
// reference host library, which provides what the module binds to when it
// is loaded (thread utility, logger, message transmitter, monitor), loads
// the installed module with dlopen, lets a throttled thread of its own work,
// asks the module for its thread report and the library's monitor for the
// busiest thread, prints both and stops the module. Built with
// MINIMAL_HOST_METRICS, `minimal-host --metrics ADDRESS:PORT` also serves
// the module's state as Prometheus series meanwhile.
#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>

#include "host/Monitor.h"
#include "host/MsgTransmit.h"
#include "host/QelUtil.h"
#include "hostsvc/MsgTransmit.h"
#include "hostsvc/Throttle.h"
#include "module/ModuleBase.h"
#if MINIMAL_HOST_METRICS
#include <string>

#include "exporter/Endpoint.h"
#include "hostsvc/Log.h"
#include "hostsvc/ModulePass.h"
#include "reading/MonitorQuery.h"
#include "reading/Poller.h"
#endif

namespace {

// The host's throttled thread: it would keep one CPU busy, and applies the
// sleep ratio that the module sets, one working slice of 10 ms, then
// ratio - 1 slices asleep, until it is stopped.
class CBusyThread : public qel::CThreadUtil {
 public:
  void run() override {
    SetThreadName("Busy");
    // Tells the library which thread the module is to watch and throttle.
    hostsvc::SetThrottledThreadId(syscall(SYS_gettid));
    while (!m_bStop.load(std::memory_order_relaxed)) {
      const auto sliceEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
      while (std::chrono::steady_clock::now() < sliceEnd) {
      }
      qel::CToolUtil::msleep(10ul * (hostsvc::SleepRatio() - 1));
    }
    hostsvc::SetThrottledThreadId(0);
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
// transmitter hands every message it is to send to this listener, on the
// sending thread.
bool PrintMessage(const hostsvc::SentMsg& msg) {
  std::printf("%s\t%s\n", msg.strType.c_str(), msg.strBody.c_str());
  return true;
}

// The library holds the process's one monitor, which the module hands its
// face to: ask that one (a monitor made here would be a second one, which
// the module never sees).
void PrintBusiestThread() {
  CSingleton<CMonitor>::m_pInstance->Query([](CSysIntf& face) {
    long nTid = 0;
    unsigned int nLoad = 0;
    face.GetHighCpuUsageThread(nTid, nLoad);
    std::printf("busiest thread %ld, load %u\n", nTid, nLoad);
  });
}

#if MINIMAL_HOST_METRICS
// Feeds the exporter's state with what this host reads: the ratio from the
// throttle's listener, the module's notices from the log sink, each answer of
// the table poller, a thread ("Poller") that asks the library's monitor, and
// with each answer the module's passes and its thread's CPU time, as the
// library counts them (this host does not measure its throttled thread's).
// A scrape never waits for the module: it is served the last answer.
class CMetrics {
 public:
  explicit CMetrics(swexport::CExporterState& state)
      : m_state(state),
        m_poller(swread::AskMonitor, swread::ThreadName, std::chrono::seconds(1),
                 [this](const swread::TableAnswer& answer) {
                   m_state.OnTable(answer, answer.at);
                   m_state.OnCounters(
                       {0, hostsvc::ModulePasses(), hostsvc::SysWatchCpuSeconds().value_or(0)});
                 }) {
    hostsvc::SetSleepRatioListener([this](unsigned int nRatio) { m_state.OnSleepRatio(nRatio); });
    hostsvc::SetLogSink([this](const hostsvc::LogRecord& record) {
      m_state.OnLogText(record.strText);
      std::fprintf(stderr, "%s\n", hostsvc::FormatLogLine(record).c_str());
    });
    m_poller.Start();
  }
  ~CMetrics() {
    m_poller.Stop();
    hostsvc::SetLogSink(nullptr);
    hostsvc::SetSleepRatioListener(nullptr);
  }

 private:
  swexport::CExporterState& m_state;
  swread::CTablePoller m_poller;
};
#endif

}  // namespace

int main(int argc, char** argv) {
#if MINIMAL_HOST_METRICS
  swexport::CExporterState state(hostsvc::SleepRatio());
  swexport::CMetricsEndpoint endpoint(state);
  if (argc == 3 && std::string(argv[1]) == "--metrics") {
    swexport::EndpointOptions options;
    std::string strError;
    if (!swexport::ParseListenAddress(argv[2], options.address, strError) ||
        !endpoint.Start(options, strError)) {
      std::fprintf(stderr, "minimal-host: %s\n", strError.c_str());
      return 1;
    }
    std::fprintf(stderr, "minimal-host: metrics at %s\n", endpoint.Url().c_str());
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: minimal-host [--metrics ADDRESS:PORT]\n");
    return 2;
  }
  CMetrics metrics(state);
#else
  if (argc != 1) {
    std::fprintf(stderr, "usage: minimal-host (built without MINIMAL_HOST_METRICS)\n");
    return 2;
  }
  (void)argv;
#endif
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
    // The answer reaches PrintMessage before DeliverMsg returns.
    GetMsgTransmitInstance()->DeliverMsg("T_MSG_SYS_INFO", R"({"op":"thread_info"})");
    PrintBusiestThread();
  } else {
    std::fprintf(stderr, "minimal-host: the module did not start\n");
  }
  pModule->StopWork();  // waits for the module's current pass, up to about 5 s
  entries.pfnRemoveModule();
  busy.Stop();
  dlclose(pHandle);
  return bStarted ? 0 : 1;
}
