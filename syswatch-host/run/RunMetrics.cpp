/*
 * Feeds the run's readings to the exporter's state, from which its endpoint is built. Start() sets
 * m_pImpl only once the endpoint has started, and while it is null the other methods do nothing.
 * Watch() must come before the rows that are to carry the table and the throttled thread's CPU
 * time. Built without the exporter, the class keeps its interface with empty bodies.
 */
#include "syswatch-host/run/RunMetrics.h"

#include "hostsvc/Throttle.h"
#include "syswatch-host/common/Console.h"
#include "syswatch-host/common/TaskStat.h"

#if SYSWATCH_EXPORTER
#include "exporter/Endpoint.h"
#include "syswatch-host/common/ExporterInput.h"
#endif

namespace swhost {

#if SYSWATCH_EXPORTER

struct CRunMetrics::Impl {
  swexport::CExporterState state{hostsvc::SleepRatio()};
  // Declared after state, from which it is built: members are destroyed in reverse order, so the
  // endpoint goes first.
  swexport::CMetricsEndpoint endpoint{state};
  // Set once by the main thread before the poller's answers are read.
  CMonitorPoller* pPoller = nullptr;
  // While 0, Row() reads no CPU time for it.
  long nThrottledTid = 0;
};

// Defaulted here and not in the header, since unique_ptr needs the complete Impl to delete it.
CRunMetrics::CRunMetrics() = default;
CRunMetrics::~CRunMetrics() = default;

bool CRunMetrics::Start(const Options& opts) {
  if (opts.strMetrics.empty()) return true;
  swexport::EndpointOptions options;
  std::string strError;
  swexport::ParseListenAddress(opts.strMetrics, options.address, strError);
  options.ePerThread = PerThreadOf(opts.eMetricsThreads);
  if (!opts.strMetricsWebConfig.empty() &&
      !swexport::ReadWebConfig(opts.strMetricsWebConfig, options.webConfig, strError)) {
    Say(strError);
    return false;
  }
  // Held locally until the endpoint has started, so that a failure leaves m_pImpl null.
  auto pImpl = std::make_unique<Impl>();
  if (!pImpl->endpoint.Start(options, strError)) {
    Say("--metrics: " + strError);
    return false;
  }
  Say("metrics at " + pImpl->endpoint.Url());
  m_pImpl = std::move(pImpl);
  return true;
}

void CRunMetrics::Watch(CMonitorPoller& poller, long nThrottledTid) {
  if (!m_pImpl) return;
  m_pImpl->pPoller = &poller;
  m_pImpl->nThrottledTid = nThrottledTid;
}

bool CRunMetrics::Row(const TraceRow& row, std::string&) {
  if (!m_pImpl) return true;
  if (m_pImpl->pPoller) {
    const PollerState poller = m_pImpl->pPoller->State();
    // An answer without a module is not passed on; an empty table is. The same answer may be
    // passed on in several rows, each time with its own time.
    if (poller.answer && poller.answer->eStatus != TableAnswer::Status::NoModule)
      m_pImpl->state.OnTable(ReadingOf(*poller.answer), poller.answer->at);
  }
  std::optional<double> dThrottledCpu;
  unsigned long long nNs = 0;
  // Stays without a value, not 0, when the time cannot be read; 2,500,000,000 ns become 2.5 s.
  if (m_pImpl->nThrottledTid && ThreadCpuNs(m_pImpl->nThrottledTid, nNs)) dThrottledCpu = nNs / 1e9;
  m_pImpl->state.OnCounters(dThrottledCpu, row.nPasses, row.nWatcherCpuNs / 1e9);
  return true;
}

void CRunMetrics::RatioChange(uint64_t, unsigned int, unsigned int nTo) {
  if (m_pImpl) m_pImpl->state.OnSleepRatio(nTo);
}

void CRunMetrics::Notice(uint64_t, const std::string& strText) {
  if (m_pImpl) m_pImpl->state.OnLogText(strText);
}

#else  // built without the exporter

struct CRunMetrics::Impl {};
CRunMetrics::CRunMetrics() = default;
CRunMetrics::~CRunMetrics() = default;
bool CRunMetrics::Start(const Options&) { return true; }
void CRunMetrics::Watch(CMonitorPoller&, long) {}
bool CRunMetrics::Row(const TraceRow&, std::string&) { return true; }
void CRunMetrics::RatioChange(uint64_t, unsigned int, unsigned int) {}
void CRunMetrics::Notice(uint64_t, const std::string&) {}

#endif

}  // namespace swhost
