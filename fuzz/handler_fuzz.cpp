// libFuzzer target of the "T_MSG_SYS_INFO" handler. The module runs on the
// simulated host, its loop held after its first pass and its table holding a
// few entries, so sampling never sleeps and every answer is the same report.
// Beyond the sanitizers it checks that an answer, when one comes, is that
// report, and that the iterative parse decides as the default recursive one.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "hostsvc/MsgTransmit.h"
#include "simhost/SimHost.h"
#include "sysinfo/SysInfoHandler.h"
#include "tests/testhost/ParseBody.h"
#include "tests/testhost/Peer.h"
#include "tests/testhost/RunningModule.h"

namespace {

// Bodies up to this size are parsed recursively too: their depth cannot
// exhaust the fuzzing thread's stack.
constexpr size_t kRecursiveParseMax = 65536;

struct Fixture {
  simhost::SimHost host;
  testhost::RunningModule module{host};
  std::string strReport;  // the answer that the table gives
  int nAnswers = 0;       // since the last input
  std::string strLast;    // the last answer's body
};

Fixture* g_pFixture;  // never destroyed: the held loop outlives every input

void Fail(const char* pszWhat, const std::string& strBody) {
  fprintf(stderr, "handler_fuzz: %s (body of %zu bytes)\n", pszWhat, strBody.size());
  abort();
}

template <unsigned kFlags>
bool Decide(const std::string& strBody, rapidjson::Type& eRoot) {
  rapidjson::Document doc;
  testhost::ParseBody<kFlags>(strBody, doc);
  eRoot = doc.GetType();
  return !doc.HasParseError();
}

void CheckFlagsAgree(const std::string& strBody) {
  rapidjson::Type eRecursive, eIterative;
  const bool bRecursive = Decide<rapidjson::kParseDefaultFlags>(strBody, eRecursive);
  const bool bIterative =
      Decide<rapidjson::kParseDefaultFlags | rapidjson::kParseIterativeFlag>(strBody, eIterative);
  if (bRecursive != bIterative || (bRecursive && eRecursive != eIterative))
    Fail("the parse flags decide differently", strBody);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_pFixture = new Fixture;
  Fixture& f = *g_pFixture;
  if (!f.module.Started()) Fail("the module did not start", "");
  SysWatchPrivPeer::Add(f.module.Worker(), {{7, 300, 0}, {99, 50, 10}, {100, 10000, 2000}});
  hostsvc::DefaultMsgTransmit().SetListener([&f](const hostsvc::SentMsg& msg) {
    if (msg.strType != "T_MSG_SYS_INFO_RSP") Fail("an answer of another type", msg.strBody);
    ++f.nAnswers;
    f.strLast = msg.strBody;
    return true;
  });
  SysWatchPrivPeer::Handler(f.module.Worker())->handler(R"({"op":"thread_info"})");
  if (f.nAnswers != 1) Fail("no answer to a plain request", "");
  f.strReport = f.strLast;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  Fixture& f = *g_pFixture;
  const std::string strBody(reinterpret_cast<const char*>(pData), nSize);
  f.nAnswers = 0;
  SysWatchPrivPeer::Handler(f.module.Worker())->handler(strBody);
  if (f.nAnswers > 1) Fail("several answers to one request", strBody);
  if (f.nAnswers == 1 && f.strLast != f.strReport) Fail("a different report", strBody);
  if (nSize <= kRecursiveParseMax) CheckFlagsAgree(strBody);
  return 0;
}
