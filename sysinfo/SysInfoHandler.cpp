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

// What the document's pool holds of the root (its two members), and of one
// element (its slot in the payload, its six members, and a thread id too
// long for a value's inline text) besides its thread name: the pool's first
// chunk, sized from these, takes the whole report.
constexpr size_t kRootPoolBytes = 2 * sizeof(rapidjson::Value::Member);
constexpr size_t kElementPoolBytes =
    sizeof(rapidjson::Value) + 6 * sizeof(rapidjson::Value::Member) + 24;

// The most values that building the report holds on the document's stack
// besides the finished elements: the root, its two keys, the value of "op",
// the payload, and one element with its six keys and values.
constexpr size_t kOpenValues = 5 + 1 + 2 * 6;

// A member name: a literal, referred to, not copied.
template <size_t N>
void Key(rapidjson::Document& doc, const char (&szKey)[N]) {
  doc.Key(szKey, N - 1, false);
}

void CopiedString(rapidjson::Document& doc, const std::string& str) {
  doc.String(str.data(), static_cast<rapidjson::SizeType>(str.size()), true);
}

// One element of "payload", its six members in their order.
void AddElement(rapidjson::Document& doc, const CSysThreadsCpuUsage& usage) {
  doc.StartObject();
  Key(doc, "thread_name");
  CopiedString(doc, usage.m_strThreadName);
  Key(doc, "pid");
  CopiedString(doc, qel::CStringUtil::IntToString(usage.m_nTid, nullptr, 10));
  Key(doc, "hit_cnt");
  doc.Uint(usage.m_nHitCnt);
  Key(doc, "stat_cnt");
  doc.Uint(usage.m_nStatCnt);
  Key(doc, "tot_load");
  doc.Int64(static_cast<int64_t>(usage.m_nTotLoad));
  Key(doc, "avg_laod");
  doc.Uint(usage.m_nAvgLoad);
  doc.EndObject(6);
}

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

  // One allocator object for the document's pool and stack and for the
  // writer's, instead of one made on the heap for each.
  rapidjson::CrtAllocator crt;
  size_t nNameBytes = 0;
  for (const CSysThreadsCpuUsage& usage : lUsage) nNameBytes += usage.m_strThreadName.size();
  rapidjson::Document::AllocatorType pool(
      kRootPoolBytes + lUsage.size() * kElementPoolBytes + nNameBytes, &crt);
  rapidjson::Document doc(&pool, (kOpenValues + lUsage.size()) * sizeof(rapidjson::Value), &crt);
  const size_t nTextBytes = kRootTextBytes + lUsage.size() * kElementTextBytes + nNameBytes;
  // The document builds every object and array from the values on its
  // stack at its exact size, as parsing does; AddMember would give each
  // element room for 16 members, and the spread-out report would cost its
  // builder and its writer cache misses.
  auto build = [&lUsage](rapidjson::Document& root) {
    root.StartObject();
    Key(root, "op");
    root.String("thread_info", 11, false);
    Key(root, "payload");
    root.StartArray();
    for (const CSysThreadsCpuUsage& usage : lUsage) AddElement(root, usage);
    root.EndArray(static_cast<rapidjson::SizeType>(lUsage.size()));
    root.EndObject(2);
    return true;
  };
  doc.Populate(build);

  rapidjson::StringBuffer buffer(&crt, nTextBytes);
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer, &crt);
  if (!doc.Accept(writer)) return;
  std::string strBody(buffer.GetString(), buffer.GetSize());

  IMsgTransmit* pTransmit = GetMsgTransmitInstance();
  if (pTransmit) pTransmit->TransmitMsg("T_MSG_SYS_INFO_RSP", strBody, "", 2, 0);
}
