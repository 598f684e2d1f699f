/*
 * Serves the exporter state over the network while the base feed keeps filling it. Open() turns
 * the options into endpoint options, starts the server and prints its URLs; each row then calls
 * back into ThrottledCpuSeconds() for a fresh CPU reading.
 */
#include "syswatch-host/metrics/EndpointOutput.h"

#include "host/QelUtil.h"
#include "syswatch-host/common/Console.h"
#include "syswatch-host/common/TaskStat.h"

namespace swhost {

CEndpointOutput::CEndpointOutput() : CExporterFeed(Time::Real), m_endpoint(State()) {}

bool CEndpointOutput::Open(const Options& opts) {
  swexport::EndpointOptions options;
  std::string strError;
  swexport::ParseListenAddress(opts.strMetrics, options.address, strError);
  options.ePerThread = opts.eMetricsThreads;
  if (!opts.strMetricsWebConfig.empty() &&
      !swexport::ReadWebConfig(opts.strMetricsWebConfig, options.webConfig, strError)) {
    Say(strError);
    return false;
  }
  if (!opts.strHotThreads.empty() && CanProfileThreads()) options.pProfiles = &m_profiles;
  if (!m_endpoint.Start(options, strError)) {
    Say("--metrics: " + strError);
    return false;
  }
  Say("metrics at " + m_endpoint.Url());
  if (options.pProfiles != nullptr)
    Say("thread profiles at " + m_endpoint.Url().substr(0, m_endpoint.Url().rfind('/')) +
        "/debug/pprof/profile?seconds=S&tid=T");
  return true;
}

double CEndpointOutput::ThrottledCpuSeconds(const TraceRow&) {
  // A thread id still 0 after the call counts as no throttled thread, and a clock that cannot be
  // read gives 0 too; 2500000000 ns gives 2.5.
  long nTid = 0;
  qel::CThreadUtil::GetSleepThreadPid(nTid);
  unsigned long long nNs = 0;
  return nTid != 0 && ThreadCpuNs(nTid, nNs) ? nNs / 1e9 : 0;
}

}  // namespace swhost
