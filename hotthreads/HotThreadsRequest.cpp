/*
 * Answers a JSON request for the busiest threads. A static object registers the handler with the
 * message transmitter; each body delivered to it is parsed and checked, then leads to a query of
 * the module's thread table, a sampling of the threads picked from it and a JSON reply. All of
 * this runs in turn on the calling thread, which is held for the whole sampling. The records
 * picked before sampling fix the order and number of the reply's elements, and profiles are
 * matched to them by thread id. A failure on the way ends the request without a reply.
 */
#include "hotthreads/HotThreadsRequest.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>

#include "host/Monitor.h"
#include "host/MsgTransmit.h"

namespace hotthreads {

namespace {

constexpr unsigned kDefaultTop = 3;
// Bounds how long one request can keep the delivering thread sampling.
constexpr unsigned kMaxSeconds = 10;

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

void Text(Writer& writer, const std::string& str) {
  writer.String(str.data(), static_cast<rapidjson::SizeType>(str.size()));
}

// A member of the request that is an unsigned number from 1 to nMax, or
// absent (nValue kept); false for any other value.
bool ReadCount(const rapidjson::Document& doc, const char* pszName, unsigned nMax,
               unsigned& nValue) {
  const auto it = doc.FindMember(pszName);
  if (it == doc.MemberEnd()) return true;
  // The type test comes first because GetUint asserts on any other type. A "top" of 0, -1 or 2.5
  // fails here and drops the request; it is not clamped.
  if (!it->value.IsUint() || it->value.GetUint() == 0 || it->value.GetUint() > nMax) return false;
  nValue = it->value.GetUint();
  return true;
}

void WriteStack(Writer& writer, const CStack& stack) {
  writer.StartObject();
  writer.Key("count");
  writer.Uint64(stack.nCount);
  writer.Key("truncated");
  writer.Bool(stack.bTruncated);
  writer.Key("incomplete");
  writer.Bool(stack.bBroken);
  writer.Key("frames");  // the running function first, as a stack trace reads
  writer.StartArray();
  // lFrames holds the outermost frame first, so it is walked backwards: main, work, spin goes out
  // as spin, work, main.
  for (auto it = stack.lFrames.rbegin(); it != stack.lFrames.rend(); ++it) {
    writer.StartObject();
    writer.Key("function");
    Text(writer, it->strFunction);
    // A line number means nothing without its file, so both are left out together.
    if (!it->strFile.empty()) {
      writer.Key("file");
      Text(writer, it->strFile);
      writer.Key("line");
      writer.Uint(it->nLine);
    }
    writer.EndObject();
  }
  writer.EndArray();
  writer.EndObject();
}

// One element: the thread report's six members, then the sampling's.
void WriteElement(Writer& writer, const CSysThreadsCpuUsage& record,
                  const CThreadProfile* pProfile) {
  writer.StartObject();
  writer.Key("thread_name");
  // The record's name wins; the profile's stands in only when the record has none.
  Text(writer, !record.m_strThreadName.empty() || pProfile == nullptr ? record.m_strThreadName
                                                                      : pProfile->strName);
  writer.Key("pid");
  Text(writer, std::to_string(record.m_nTid));
  writer.Key("hit_cnt");
  writer.Uint(record.m_nHitCnt);
  writer.Key("stat_cnt");
  writer.Uint(record.m_nStatCnt);
  writer.Key("tot_load");
  writer.Int64(record.m_nTotLoad);
  writer.Key("avg_laod");
  writer.Uint(record.m_nAvgLoad);
  if (pProfile != nullptr) {
    // A refused thread still gets the members below, so a reader must look for "refused" to tell
    // it from a thread that was merely idle.
    if (!pProfile->strRefused.empty()) {
      writer.Key("refused");
      Text(writer, pProfile->strRefused);
    }
    writer.Key("ended");
    writer.Bool(pProfile->bEnded);
    writer.Key("cpu_ns");
    writer.Uint64(pProfile->nCpuNs);
    writer.Key("samples");
    writer.Uint64(pProfile->nSamples);
    writer.Key("stacks");
    writer.StartArray();
    // The sampler sorts stacks by falling count, so the first ones are the most counted. "samples"
    // covers the stacks left out too, so the counts written may add up to less.
    for (size_t i = 0; i < pProfile->lStacks.size() && i < kReportedStacks; ++i)
      WriteStack(writer, pProfile->lStacks[i]);
    writer.EndArray();
  }
  writer.EndObject();
}

}  // namespace

std::vector<CSysThreadsCpuUsage> BusiestRecords(const std::list<CSysThreadsCpuUsage>& lRecords,
                                                unsigned nTop) {
  std::vector<CSysThreadsCpuUsage> lBusiest;
  for (const CSysThreadsCpuUsage& record : lRecords) {
    // The name is read afresh from /proc, not taken from the record: a thread that has ended gives
    // an empty name and drops out before it can use up one of the nTop places.
    const std::string strName = ThreadName(record.m_nTid);
    if (!strName.empty() && strName != kModuleThreadName) lBusiest.push_back(record);
  }
  // Stable, so equal loads keep the table's order: loads 5, 40, 5 with nTop 2 give 40 and the
  // first 5.
  std::stable_sort(lBusiest.begin(), lBusiest.end(),
                   [](const CSysThreadsCpuUsage& a, const CSysThreadsCpuUsage& b) {
                     return a.m_nAvgLoad > b.m_nAvgLoad;
                   });
  if (lBusiest.size() > nTop) lBusiest.resize(nTop);
  return lBusiest;
}

std::string HotThreadsReport(const std::vector<CSysThreadsCpuUsage>& lRecords,
                             const std::vector<CThreadProfile>& lProfiles) {
  rapidjson::StringBuffer buffer;
  Writer writer(buffer);
  writer.StartObject();
  writer.Key("op");
  writer.String("hot_threads");
  writer.Key("payload");
  writer.StartArray();
  for (const CSysThreadsCpuUsage& record : lRecords) {
    const auto it =
        std::find_if(lProfiles.begin(), lProfiles.end(),
                     [&record](const CThreadProfile& p) { return p.nTid == record.m_nTid; });
    WriteElement(writer, record, it == lProfiles.end() ? nullptr : &*it);
  }
  writer.EndArray();
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

void CHotThreadsHandler::handler(const std::string& strBody) {
  rapidjson::Document doc;
  doc.Parse(strBody.data(), strBody.size());
  // FindMember asserts on anything but an object, so an array or a bare number must be turned away
  // first.
  if (doc.HasParseError() || !doc.IsObject()) return;
  const auto op = doc.FindMember("op");
  if (op == doc.MemberEnd() || !op->value.IsString() ||
      std::string(op->value.GetString(), op->value.GetStringLength()) != "hot_threads")
    return;
  unsigned nTop = kDefaultTop;
  unsigned nSeconds = 1;
  if (!ReadCount(doc, "top", kMaxThreads, nTop) ||
      !ReadCount(doc, "seconds", kMaxSeconds, nSeconds))
    return;

  std::list<CSysThreadsCpuUsage> lRecords;
  CMonitor* pMonitor = CSingleton<CMonitor>::m_pInstance;
  if (pMonitor == nullptr ||
      !pMonitor->Query([&lRecords](CSysIntf& sysIntf) { sysIntf.GetThreadsCpuUsage(lRecords); }))
    return;
  const std::vector<CSysThreadsCpuUsage> lBusiest = BusiestRecords(lRecords, nTop);
  CSampleRequest request;
  for (const CSysThreadsCpuUsage& record : lBusiest) request.lTids.push_back(record.m_nTid);
  request.nDurationMs = nSeconds * 1000;
  std::vector<CThreadProfile> lProfiles;
  std::string strError;
  // With no thread to sample the sampler is skipped, and the reply still goes out with an empty
  // payload.
  if (!request.lTids.empty() && !SampleThreads(request, CSamplerOptions(), lProfiles, strError))
    return;
  IMsgTransmit* pTransmit = GetMsgTransmitInstance();
  if (pTransmit != nullptr)
    pTransmit->TransmitMsg(kHotThreadsReplyType, HotThreadsReport(lBusiest, lProfiles), "", 2, 0);
}

namespace {

// Registered as the library loads, withdrawn as it unloads.
class CRegistration {
 public:
  CRegistration() : m_pTransmit(GetMsgTransmitInstance()) {
    // A refused registration clears the pointer, so the destructor withdraws only what was
    // registered.
    if (m_pTransmit != nullptr &&
        !m_pTransmit->RegisterProtocolHandler(kHotThreadsType, &m_handler))
      m_pTransmit = nullptr;
  }
  ~CRegistration() {
    if (m_pTransmit != nullptr) m_pTransmit->UnRegisterProtocolHandler(kHotThreadsType, &m_handler);
  }

 private:
  // The transmitter is given m_handler's address; a copy would withdraw a handler that was never
  // registered.
  CRegistration(const CRegistration&) = delete;
  CRegistration& operator=(const CRegistration&) = delete;
  CHotThreadsHandler m_handler;
  IMsgTransmit* m_pTransmit;
};

const CRegistration g_registration;

}  // namespace

}  // namespace hotthreads
