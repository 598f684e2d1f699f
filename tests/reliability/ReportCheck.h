// Independent checks of what the module hands out: the JSON thread report
// and the records of GetThreadsCpuUsage. Each returns an empty string when
// the answer is sound, else what is wrong with it.
#pragma once

#include <list>
#include <string>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "module/SysIntf.h"

namespace reliability {

constexpr unsigned long kFullLoad = 10000;
constexpr size_t kMaxEntries = 100;

// What holds for one thread's statistics while no sum has wrapped.
inline std::string CheckStats(unsigned long nHit, unsigned long nStat, unsigned long nTot,
                              unsigned long nAvg) {
  if (nStat == 0) return "stat_cnt 0";
  if (nHit > nStat) return "hit_cnt above stat_cnt";
  if (nTot > kFullLoad * nStat) return "tot_load above full load";
  if (nAvg != nTot / nStat) return "average is not tot_load / stat_cnt";
  return "";
}

inline bool IsDecimal(const std::string& str) {
  if (str.empty() || (str[0] == '0' && str.size() > 1)) return false;
  for (char c : str)
    if (c < '0' || c > '9') return false;
  return true;
}

inline std::string CheckElement(const rapidjson::Value& e, long& nTid) {
  static const char* const kKeys[] = {"thread_name", "pid",      "hit_cnt",
                                      "stat_cnt",    "tot_load", "avg_laod"};
  if (!e.IsObject() || e.MemberCount() != 6) return "element is not an object of six members";
  auto it = e.MemberBegin();
  for (const char* pszKey : kKeys)
    if ((it++)->name != pszKey) return std::string("member out of place: ") + pszKey;
  if (!e["thread_name"].IsString() || e["thread_name"].GetStringLength() != 0)
    return "thread_name is not the empty string";
  if (!e["pid"].IsString() || !IsDecimal(e["pid"].GetString())) return "pid is not decimal text";
  if (!e["hit_cnt"].IsUint() || !e["stat_cnt"].IsUint() || !e["avg_laod"].IsUint() ||
      !e["tot_load"].IsInt64() || e["tot_load"].GetInt64() < 0)
    return "a number of the wrong kind";
  nTid = std::stol(e["pid"].GetString());
  return CheckStats(e["hit_cnt"].GetUint(), e["stat_cnt"].GetUint(),
                    static_cast<unsigned long>(e["tot_load"].GetInt64()), e["avg_laod"].GetUint());
}

// A "T_MSG_SYS_INFO_RSP" body: the report's shape, written compactly, at
// most 100 elements in strictly ascending thread id. The ids go to lTids.
inline std::string CheckReport(const std::string& strBody, std::vector<long>& lTids) {
  rapidjson::Document doc;
  doc.Parse(strBody.data(), strBody.size());
  if (doc.HasParseError() || !doc.IsObject() || doc.MemberCount() != 2) return "not a report";
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  doc.Accept(writer);
  if (strBody != std::string(buffer.GetString(), buffer.GetSize())) return "not written compactly";
  if (doc.MemberBegin()->name != "op" || doc.MemberBegin()->value != "thread_info")
    return "op is not first and thread_info";
  const rapidjson::Value& payload = (doc.MemberBegin() + 1)->value;
  if ((doc.MemberBegin() + 1)->name != "payload" || !payload.IsArray()) return "no payload array";
  if (payload.Size() > kMaxEntries) return "more than 100 elements";
  lTids.clear();
  for (const rapidjson::Value& e : payload.GetArray()) {
    long nTid = 0;
    std::string strWhy = CheckElement(e, nTid);
    if (!strWhy.empty()) return strWhy;
    if (!lTids.empty() && nTid <= lTids.back()) return "ids not ascending";
    lTids.push_back(nTid);
  }
  return "";
}

// The records of one GetThreadsCpuUsage call, as CheckReport checks a report.
inline std::string CheckRecords(const std::list<CSysThreadsCpuUsage>& lUsage) {
  if (lUsage.size() > kMaxEntries) return "more than 100 records";
  long nPrev = -1;
  for (const CSysThreadsCpuUsage& r : lUsage) {
    if (r.m_nTid <= nPrev) return "ids not ascending";
    nPrev = r.m_nTid;
    if (!r.m_strThreadName.empty()) return "a thread name";
    if (r.m_nAvgSysLoad > kFullLoad) return "system load above full load";
    if (r.m_nTotLoad < 0) return "negative tot_load";
    std::string strWhy = CheckStats(r.m_nHitCnt, r.m_nStatCnt,
                                    static_cast<unsigned long>(r.m_nTotLoad), r.m_nAvgLoad);
    if (!strWhy.empty()) return strWhy;
  }
  return "";
}

}  // namespace reliability
