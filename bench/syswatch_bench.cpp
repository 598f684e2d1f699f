// What the module's work costs, each figure next to a base measured in the
// same run: its sampling and its passes against the floor of its method, its
// calm pass against two times() calls, its monitor queries against a bare
// walk of a map of the table's size, its thread report against RapidJSON
// writing the same document; the sampling against the floor once more, the
// two run in turn in each iteration, so that a shared machine's noise falls
// on both alike; the host transmitter's delivery and transmit against a copy
// of the transmitter whose replacements waited for every running call
// (bench/WaitAllTransmit.h). Each family runs with 10 to 10,000 idle threads
// in this process; a summary of ratios and absolute figures ends the output.
// The sampling's allocations are counted in a pass of their own after its
// timed loop; no timed loop counts.
#include <benchmark/benchmark.h>
#include <sys/times.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <list>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "bench/AllocCount.h"
#include "bench/Floor.h"
#include "bench/IdleThreads.h"
#include "bench/WaitAllTransmit.h"
#include "hostsvc/DescriptorBudget.h"
#include "hostsvc/Env.h"
#include "hostsvc/KeptStatFiles.h"
#include "hostsvc/MsgTransmit.h"
#include "module/ModuleSysWatch.h"
#include "simhost/SimHost.h"
#include "sysinfo/SysInfo.h"
#include "sysinfo/SysInfoHandler.h"
#include "syswatch/SysWatchPriv.h"
#include "tests/testhost/Capture.h"
#include "tests/testhost/Peer.h"

namespace {

constexpr long kThreadCounts[] = {10, 100, 1000, 10000};
constexpr long kManyThreads = 10000;
// A scan of 10,000 threads takes about a tenth of a second: a few suffice.
constexpr benchmark::IterationCount kManyThreadsIterations = 5;
constexpr long kTableSize = 100;  // a full table
constexpr long kFirstTid = 1000;
constexpr unsigned int kBusyLoad = 5000;

bench::IdleThreads g_threads;

// This thread's CPU time, µs.
double ThreadCpuUs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// The CPU time that WaitForTick spent on this thread so far, µs.
thread_local double t_dWaitUs = 0;

// Waits until the kernel's clock has moved on, as it does over the
// sampling's 2000 ms sleep, so that the arithmetic after it runs as in use.
// Untimed: inside a timed loop (pState not null) its timing is paused.
void WaitForTick(benchmark::State* pState) {
  if (pState) pState->PauseTiming();
  const double dStart = ThreadCpuUs();
  tms t;
  const clock_t nStart = times(&t);
  const timespec ts{0, 1000000};
  while (times(&t) == nStart) nanosleep(&ts, nullptr);
  t_dWaitUs += ThreadCpuUs() - dStart;
  if (pState) pState->ResumeTiming();
}
void WaitForTick(benchmark::State& state) { WaitForTick(&state); }

// The CPU time of fn() on this thread, without its waits for the clock, µs.
template <class Fn>
double CpuUsOf(Fn fn) {
  const double dWait = t_dWaitUs, dStart = ThreadCpuUs();
  fn();
  return ThreadCpuUs() - dStart - (t_dWaitUs - dWait);
}

// The host's environment for the sampling: sleeping costs nothing but the
// untimed wait for the clock; files are read as the environment it found
// reads them (from disk). pState: the timed loop it runs in, or null.
class TickEnv : public hostsvc::EnvWrapper {
 public:
  explicit TickEnv(benchmark::State* pState)
      : EnvWrapper(hostsvc::CurrentEnv()), m_pState(pState) {}
  explicit TickEnv(benchmark::State& state) : TickEnv(&state) {}
  void SleepMs(unsigned long) override { WaitForTick(m_pState); }

 private:
  benchmark::State* const m_pState;
  hostsvc::ScopedEnv m_installed{this};
};

// Two floor scans with the clock's tick between them.
void FloorPair(benchmark::State& state, unsigned long& nTicks) {
  bench::FloorScan(nTicks);
  benchmark::DoNotOptimize(nTicks);
  WaitForTick(state);
  bench::FloorScan(nTicks);
  benchmark::DoNotOptimize(nTicks);
}

void FloorTwoScans(benchmark::State& state) {
  unsigned long nTicks = 0;
  for (auto _ : state) FloorPair(state, nTicks);
  state.counters["seen"] = static_cast<double>(bench::FloorScan(nTicks));
}

size_t SampleOnce() {
  std::list<CThreadCpuUsageInfo> lUsage;
  benchmark::DoNotOptimize(CSysInfo::GetCurrProcCpuUsageInfo(lUsage));
  return lUsage.size();
}

// Then, untimed, one sampling more whose allocations are counted per thread
// it measured; and the stat files the host library keeps open.
void Sampling(benchmark::State& state) {
  size_t nSeen = 0;
  {
    TickEnv env(state);
    for (auto _ : state) nSeen = SampleOnce();
  }
  state.counters["seen"] = static_cast<double>(nSeen);
  state.counters["kept_fds"] = static_cast<double>(hostsvc::CKeptStatFiles::Instance().Count());
  if (!bench::AllocCountKnown()) return;
  TickEnv untimed(nullptr);
  bench::CAllocCount allocs;
  nSeen = SampleOnce();
  if (nSeen != 0) state.counters["allocs_per_thread"] = static_cast<double>(allocs.Count()) / nSeen;
}

// The sampling and the floor's two scans in turn, each timed by this
// thread's CPU clock, the order swapped on every iteration: the noise of a
// shared machine falls on both alike. The counter x_floor is the ratio of
// their sums; its median over repetitions is the figure.
void SamplingPaired(benchmark::State& state) {
  TickEnv env(state);
  unsigned long nTicks = 0;
  double dSamplingUs = 0, dFloorUs = 0;
  bool bFloorFirst = false;
  for (auto _ : state) {
    bFloorFirst = !bFloorFirst;
    if (bFloorFirst) dFloorUs += CpuUsOf([&] { FloorPair(state, nTicks); });
    dSamplingUs += CpuUsOf([] { SampleOnce(); });
    if (!bFloorFirst) dFloorUs += CpuUsOf([&] { FloorPair(state, nTicks); });
  }
  if (dFloorUs > 0) state.counters["x_floor"] = dSamplingUs / dFloorUs;
}

void TimesPair(benchmark::State& state) {
  tms t;
  for (auto _ : state) {
    benchmark::DoNotOptimize(times(&t));
    benchmark::DoNotOptimize(times(&t));
  }
}

// The loop's work in one pass, as run() does it, on the simulated clock so
// that its sleeps cost nothing. The scripted times() makes the process read
// as busy or calm; a busy pass scans the kernel's own task directory.
void Passes(benchmark::State& state, unsigned int nProcLoad) {
  simhost::SimHost host;
  host.SetKernelTasks(true);
  host.SetProcessLoad(nProcLoad);
  CModuleSysWatchPriv w;
  for (auto _ : state) {
    ++SysWatchPrivPeer::Tick(w);
    SysWatchPrivPeer::Pass(w);
    qel::CToolUtil::msleep(1000);
  }
  state.counters["table"] = static_cast<double>(SysWatchPrivPeer::TableOf(w).size());
}

void CalmPass(benchmark::State& state) { Passes(state, 0); }
void BusyPass(benchmark::State& state) { Passes(state, kBusyLoad); }

void FillTable(CModuleSysWatchPriv& w) {
  SysWatchPrivPeer::Table& table = SysWatchPrivPeer::TableOf(w);
  for (long i = 0; i < kTableSize; ++i) {
    const unsigned int nLoad = static_cast<unsigned int>(i * 97 % 10000);
    table[kFirstTid + i] =
        ThreadWatchInfo{i % 3 == 0 ? 4u : 0u, 20 * nLoad, 2 * nLoad, 20, 1, 5, 5 * nLoad};
  }
}

void MapWalk(benchmark::State& state) {
  CModuleSysWatchPriv w;
  FillTable(w);
  const SysWatchPrivPeer::Table table = SysWatchPrivPeer::TableOf(w);
  for (auto _ : state) {
    unsigned int nSum = 0;
    for (const auto& entry : table) nSum += entry.second.m_nTotLoad;
    benchmark::DoNotOptimize(nSum);
  }
}

// One pass's samples of as many threads as the process has folded into a
// full table of idle entries, of which none is sampled: each sample is a
// newcomer. With nUsage 99 none is a hit and each is dropped; with a busy
// usage the first hundred take the idle entries' places, one walk of the
// table each, and the rest are dropped.
void FoldAtCap(benchmark::State& state, unsigned int nUsage) {
  CModuleSysWatchPriv w;
  SysWatchPrivPeer::Table idle;
  for (long i = 0; i < kTableSize; ++i) idle[i + 1] = ThreadWatchInfo{0, 0, 0, 20, 1, 5, 0};
  std::list<CThreadCpuUsageInfo> lSamples;
  for (long i = 0; i < state.range(0); ++i) lSamples.push_back({kFirstTid + i, nUsage, 0});
  for (auto _ : state) {
    state.PauseTiming();
    SysWatchPrivPeer::TableOf(w) = idle;
    std::list<CThreadCpuUsageInfo> lPass = lSamples;
    state.ResumeTiming();
    SysWatchPrivPeer::Add(w, std::move(lPass));
  }
}

void FoldDropped(benchmark::State& state) { FoldAtCap(state, 99); }
void FoldMakingRoom(benchmark::State& state) { FoldAtCap(state, kBusyLoad); }

template <class Query>
void RunQuery(benchmark::State& state, Query query) {
  CModuleSysWatchPriv w;
  FillTable(w);
  for (auto _ : state) query(w);
}

void QueryOverLoad(benchmark::State& state) {
  RunQuery(state, [](CSysIntf& intf) {
    unsigned int nUsage;
    benchmark::DoNotOptimize(intf.IsThreadCpuOverLoad(kFirstTid + kTableSize / 2, nUsage));
  });
}

void QueryBusiest(benchmark::State& state) {
  RunQuery(state, [](CSysIntf& intf) {
    long nTid;
    unsigned int nUsage;
    intf.GetHighCpuUsageThread(nTid, nUsage);
    benchmark::DoNotOptimize(nTid);
  });
}

void QueryThreads(benchmark::State& state) {
  RunQuery(state, [](CSysIntf& intf) {
    std::list<CSysThreadsCpuUsage> lUsage;
    intf.GetThreadsCpuUsage(lUsage);
    benchmark::DoNotOptimize(lUsage.size());
  });
}

// The facade and worker that the report handler reaches, with a full table.
struct FullTableModule {
  CModuleSysWatch facade;  // records itself as the instance; owns the worker
  FullTableModule() {
    facade.m_pPriv = new CModuleSysWatchPriv();
    FillTable(*facade.m_pPriv);
  }
  ~FullTableModule() { CSingleton<CModuleSysWatch>::m_pInstance = nullptr; }
};

// With no listener on the transmitter, the report's TransmitMsg is dropped.
void Report(benchmark::State& state) {
  FullTableModule module;
  CSysInfoHandler handler;
  for (auto _ : state) handler.SendThreadInfoRspMsg();
}

// The document of the report, parsed back from the text the handler sends,
// written into a buffer of the text's size.
void JsonWrite(benchmark::State& state) {
  FullTableModule module;
  std::string strBody;
  {
    testhost::SentCapture sent;
    CSysInfoHandler().SendThreadInfoRspMsg();
    if (sent.Sent().size() == 1) strBody = sent.Sent()[0].strBody;
  }
  rapidjson::Document doc;
  doc.Parse(strBody.c_str());
  if (doc.HasParseError() || doc["payload"].Size() != kTableSize) {
    state.SkipWithError("the report did not carry the full table");
    return;
  }
  // Sized as the handler sizes its own (to the text and its NUL, no growth),
  // with one allocator object for the buffer and the writer's stack.
  for (auto _ : state) {
    rapidjson::CrtAllocator crt;
    rapidjson::StringBuffer buffer(&crt, strBody.size() + 1);
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer, &crt);
    doc.Accept(writer);
    benchmark::DoNotOptimize(buffer.GetString());
  }
}

class NullHandler : public IProtocolHandler {
 public:
  void handler(const std::string& strBody) override { benchmark::DoNotOptimize(strBody.data()); }
};

// One delivery of a request to the one handler registered for its type,
// among the registrations of two other types.
template <class Transmit>
void Deliveries(benchmark::State& state) {
  Transmit transmit;
  NullHandler handler, other;
  transmit.RegisterProtocolHandler("T_MSG_OTHER", &other);
  transmit.RegisterProtocolHandler("T_MSG_SYS_INFO", &handler);
  transmit.RegisterProtocolHandler("T_MSG_SYS_INFO_RSP", &other);
  const std::string strType = "T_MSG_SYS_INFO", strBody = "{\"op\":\"thread_info\"}";
  for (auto _ : state) benchmark::DoNotOptimize(transmit.DeliverMsg(strType, strBody));
  transmit.UnRegisterProtocolHandler("T_MSG_OTHER", &other);
  transmit.UnRegisterProtocolHandler("T_MSG_SYS_INFO", &handler);
  transmit.UnRegisterProtocolHandler("T_MSG_SYS_INFO_RSP", &other);
}

// One TransmitMsg of an empty report, as the module sends it, to a listener
// that takes it.
template <class Transmit>
void Transmits(benchmark::State& state) {
  Transmit transmit;
  transmit.SetListener([](const hostsvc::SentMsg& msg) {
    benchmark::DoNotOptimize(msg.strBody.data());
    return true;
  });
  const std::string strType = "T_MSG_SYS_INFO_RSP",
                    strBody = "{\"op\":\"thread_info\",\"payload\":[]}";
  for (auto _ : state)
    benchmark::DoNotOptimize(transmit.TransmitMsg(strType, strBody, std::string(), 2, 0));
  transmit.SetListener(nullptr);
}

struct Family {
  const char* pszName;
  void (*fn)(benchmark::State&);
  const char* pszBase;  // the family it is a ratio to; null for a base
  const char* pszTarget;
  bool bScan;  // its cost grows with the threads
};

// Bases come before the families measured against them.
const Family kFamilies[] = {
    {"floor_two_scans", FloorTwoScans, nullptr, "", true},
    {"sampling", Sampling, "floor_two_scans", "<= 0.6", true},
    {"sampling_paired", SamplingPaired, nullptr, "<= 0.6", true},
    {"busy_pass", BusyPass, "floor_two_scans", "", true},
    {"times_pair", TimesPair, nullptr, "", false},
    {"calm_pass", CalmPass, "times_pair", "flat in N", false},
    {"map_walk", MapWalk, nullptr, "", false},
    {"query_overload", QueryOverLoad, "map_walk", "<= 2", false},
    {"query_busiest", QueryBusiest, "map_walk", "<= 2", false},
    {"query_threads", QueryThreads, "map_walk", "<= 2", false},
    {"fold_dropped", FoldDropped, nullptr, "", false},
    {"fold_making_room", FoldMakingRoom, "fold_dropped", "", false},
    {"json_write", JsonWrite, nullptr, "", false},
    {"report", Report, "json_write", "<= 1.5", false},
    {"deliver_waitall", Deliveries<bench::CWaitAllTransmit>, nullptr, "", false},
    {"deliver", Deliveries<hostsvc::CMsgTransmit>, "deliver_waitall", "<= 1", false},
    {"transmit_waitall", Transmits<bench::CWaitAllTransmit>, nullptr, "", false},
    {"transmit", Transmits<hostsvc::CMsgTransmit>, "transmit_waitall", "<= 1", false},
};

const Family* FindFamily(const std::string& strName) {
  for (const Family& family : kFamilies)
    if (strName == family.pszName) return &family;
  return nullptr;
}

// Ordered by thread count, so that the idle threads are made once per count.
void RegisterAll() {
  for (long nThreads : kThreadCounts) {
    for (const Family& family : kFamilies) {
      auto fn = family.fn;
      benchmark::internal::Benchmark* pBench =
          benchmark::RegisterBenchmark(family.pszName, [fn](benchmark::State& state) {
            if (!g_threads.Resize(static_cast<size_t>(state.range(0)))) {
              state.SkipWithError("could not start the idle threads");
              return;
            }
            fn(state);
          });
      pBench->ArgName("threads")->Arg(nThreads)->Unit(benchmark::kMicrosecond);
      pBench->ComputeStatistics("min", [](const std::vector<double>& lValues) {
        return *std::min_element(lValues.begin(), lValues.end());
      });
      if (family.bScan && nThreads >= kManyThreads) pBench->Iterations(kManyThreadsIterations);
    }
  }
}

// The console output with each figure's ratio to its base added as the
// counter "x_base", and at the end the summary tables.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Color : OO_None) {}

  void ReportRuns(const std::vector<Run>& lRuns) override {
    std::vector<Run> lShown(lRuns);
    for (Run& run : lShown) {
      const bool bAggregate = run.run_type == Run::RT_Aggregate;
      const std::string& strArgs = run.run_name.args;
      if (run.error_occurred ||
          (bAggregate && run.aggregate_name != "min" && run.aggregate_name != "median"))
        continue;
      const Key key{run.run_name.function_name, std::stol(strArgs.substr(strArgs.find(':') + 1))};
      // A paired ratio: its median over repetitions (it comes after them).
      auto paired = run.counters.find("x_floor");
      if (paired != run.counters.end() && (!bAggregate || run.aggregate_name == "median"))
        m_mapPaired[key] = paired->second;
      // With repetitions, the least of them stands for the run: on a shared
      // machine noise only ever adds time.
      if (bAggregate && run.aggregate_name != "min") continue;
      m_mapCpuUs[key] = run.GetAdjustedCPUTime();
      double dRatio;
      if (Ratio(key, dRatio)) run.counters["x_base"] = dRatio;
    }
    ConsoleReporter::ReportRuns(lShown);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    PrintTable("ratio to the base, CPU time", HasBase, [this](const Family& family, long n) {
      double dRatio;
      return Ratio({family.pszName, n}, dRatio) ? Cell("%.2fx", dRatio) : std::string("-");
    });
    PrintTable("paired ratio to the floor, median of repetitions", IsPaired,
               [this](const Family& family, long n) {
                 auto it = m_mapPaired.find({family.pszName, n});
                 return it != m_mapPaired.end() ? Cell("%.3fx", it->second) : std::string("-");
               });
    PrintTable("CPU time per iteration, us", Any, [this](const Family& family, long n) {
      double dUs;
      // The transmitter's figures are tens of nanoseconds.
      return CpuUs({family.pszName, n}, dUs) ? Cell(dUs < 1 ? "%.4f" : "%.2f", dUs)
                                             : std::string("-");
    });
    PrintTable(
        "CPU time per thread in the process, us", IsScan, [this](const Family& family, long n) {
          double dUs;
          return CpuUs({family.pszName, n}, dUs) ? Cell("%.2f", dUs / (n + 1)) : std::string("-");
        });
  }

 private:
  using Key = std::pair<std::string, long>;

  template <class... Args>
  static std::string Cell(const char* pszFormat, Args... args) {
    char szCell[64];
    snprintf(szCell, sizeof(szCell), pszFormat, args...);
    return szCell;
  }

  bool CpuUs(const Key& key, double& dUs) const {
    auto it = m_mapCpuUs.find(key);
    if (it == m_mapCpuUs.end()) return false;
    dUs = it->second;
    return true;
  }

  bool Ratio(const Key& key, double& dRatio) const {
    const Family* pFamily = FindFamily(key.first);
    double dUs, dBaseUs;
    if (!pFamily || !pFamily->pszBase || !CpuUs(key, dUs) ||
        !CpuUs({pFamily->pszBase, key.second}, dBaseUs) || dBaseUs <= 0)
      return false;
    dRatio = dUs / dBaseUs;
    return true;
  }

  // A paired family's time is that of two families: only its ratio is shown.
  static bool IsPaired(const Family& family) { return family.fn == SamplingPaired; }
  static bool HasBase(const Family& family) { return family.pszBase != nullptr; }
  static bool Any(const Family& family) { return !IsPaired(family); }
  static bool IsScan(const Family& family) { return family.bScan && !IsPaired(family); }

  // One row per family that bRow selects, one column per thread count.
  template <class CellFn>
  void PrintTable(const char* pszTitle, bool (*bRow)(const Family&), CellFn cell) {
    std::ostream& out = GetOutputStream();
    out << "\n" << pszTitle << "\n" << Cell("%-16s %-16s %-10s", "family", "base", "target");
    for (long n : kThreadCounts) out << Cell(" %10s", Cell("N=%ld", n).c_str());
    out << "\n";
    for (const Family& family : kFamilies) {
      if (!bRow(family)) continue;
      out << Cell("%-16s %-16s %-10s", family.pszName, family.pszBase ? family.pszBase : "",
                  family.pszTarget);
      for (long n : kThreadCounts) out << Cell(" %10s", cell(family, n).c_str());
      out << "\n";
    }
  }

  std::map<Key, double> m_mapCpuUs;
  std::map<Key, double> m_mapPaired;
};

}  // namespace

int main(int argc, char** argv) {
  // As the reference host does: the kept stat files' share is of the soft
  // limit (a hard limit of 1024 shows what a host that keeps it gets).
  hostsvc::RaiseDescriptorLimit();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RegisterAll();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  g_threads.Resize(0);
  return 0;
}
