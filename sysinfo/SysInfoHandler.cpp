#include "sysinfo/SysInfoHandler.h"

#include <list>

#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "host/MsgTransmit.h"
#include "host/QelUtil.h"
#include "module/ModuleSysWatch.h"
#include "module/SysIntf.h"
// The one include cycle (the worker owns this handler): the handler holds no
// worker pointer and reaches it through the facade's instance.
#include "syswatch/SysWatchPriv.h"

namespace {

// Iterative parsing accepts and rejects the same texts as the default,
// recursive one, but a deeply nested body cannot exhaust the delivering
// thread's stack.
constexpr unsigned kParseFlags = rapidjson::kParseDefaultFlags | rapidjson::kParseIterativeFlag;

// The text of the root without its elements, and of one element without its
// thread name, at most (every number at its longest): the writer's buffer,
// reserved from these, takes the whole report without growing.
constexpr size_t kRootTextBytes = 64;
constexpr size_t kElementTextBytes = 160;

}  // namespace

void CSysInfoHandler::handler(const std::string& strBody) {
  if (strBody.empty()) {
    qel::CLogMessage::GetInstance().WriteLogMessage("CSysInfoHandler Msg Empty",
                                                    qel::QEL_LOG_ERROR);
    return;
  }
  rapidjson::Document doc;
  rapidjson::MemoryStream memory(strBody.data(), strBody.size());
  // Drops a leading byte-order mark; a NUL byte reads as the end of the text.
  rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> input(memory);
  doc.ParseStream<kParseFlags, rapidjson::UTF8<>>(input);
  if (doc.HasParseError() || !doc.IsObject()) return;
  OnMsg(doc);
}

void CSysInfoHandler::OnMsg(const rapidjson::Document& doc) {
  // FindMember compares length and bytes and yields the first match.
  rapidjson::Value::ConstMemberIterator op = doc.FindMember("op");
  if (op == doc.MemberEnd() || !op->value.IsString()) return;
  // Stops at the first NUL, also one that the text wrote as an escape.
  std::string strOp(op->value.GetString());
  if (strOp == "thread_info") SendThreadInfoRspMsg();
}

void CSysInfoHandler::SendThreadInfoRspMsg() {
  std::list<CSysThreadsCpuUsage> lUsage;
  CSingleton<CModuleSysWatch>::m_pInstance->m_pPriv->GetThreadsCpuUsage(lUsage);

  rapidjson::Document doc;  // the allocator of the values below
  rapidjson::Document::AllocatorType& alloc = doc.GetAllocator();
  rapidjson::Value payload(rapidjson::kArrayType);
  payload.Reserve(static_cast<rapidjson::SizeType>(lUsage.size()), alloc);
  size_t nTextBytes = kRootTextBytes;
  for (const CSysThreadsCpuUsage& usage : lUsage) {
    nTextBytes += kElementTextBytes + usage.m_strThreadName.size();
    std::string strTid = qel::CStringUtil::IntToString(usage.m_nTid, nullptr, 10);
    rapidjson::Value element(rapidjson::kObjectType);
    element.AddMember(
        "thread_name",
        rapidjson::Value(usage.m_strThreadName.data(),
                         static_cast<rapidjson::SizeType>(usage.m_strThreadName.size()), alloc),
        alloc);
    element.AddMember(
        "pid",
        rapidjson::Value(strTid.data(), static_cast<rapidjson::SizeType>(strTid.size()), alloc),
        alloc);
    element.AddMember("hit_cnt", rapidjson::Value(usage.m_nHitCnt), alloc);
    element.AddMember("stat_cnt", rapidjson::Value(usage.m_nStatCnt), alloc);
    element.AddMember("tot_load", rapidjson::Value(static_cast<int64_t>(usage.m_nTotLoad)), alloc);
    element.AddMember("avg_laod", rapidjson::Value(usage.m_nAvgLoad), alloc);
    payload.PushBack(element, alloc);
  }
  rapidjson::Value root(rapidjson::kObjectType);
  root.AddMember("op", "thread_info", alloc);
  root.AddMember("payload", payload, alloc);

  rapidjson::StringBuffer buffer;
  buffer.Reserve(nTextBytes);
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  if (!root.Accept(writer)) return;
  std::string strBody(buffer.GetString(), buffer.GetSize());

  IMsgTransmit* pTransmit = GetMsgTransmitInstance();
  if (pTransmit) pTransmit->TransmitMsg("T_MSG_SYS_INFO_RSP", strBody, "", 2, 0);
}
