// Which "T_MSG_SYS_INFO" bodies get an answer, delivered through the host's
// transmitter to the running module; the parse flags' agreement; deeply
// nested bodies on a small stack.
#include <pthread.h>

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>
#include <vector>

#include "host/MsgTransmit.h"
#include "simhost/SimHost.h"
#include "tests/testhost/Capture.h"
#include "tests/testhost/ParseBody.h"
#include "tests/testhost/RunningModule.h"

namespace {

using namespace std::string_literals;

struct Case {
  std::string strBody;
  bool bAnswered;
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> s_lCases = {
      {R"({"op":"thread_info"})", true},
      // Roots that are not objects.
      {"null", false},
      {"[]", false},
      {R"([{"op":"thread_info"}])", false},
      {R"("thread_info")", false},
      {"1", false},
      {"true", false},
      {"false", false},
      // Objects without a usable "op".
      {"{}", false},
      {R"({"Op":"thread_info"})", false},
      {R"({"op ":"thread_info"})", false},
      {R"({"req":{"op":"thread_info"}})", false},
      {R"({"op":1})", false},
      {R"({"op":null})", false},
      {R"({"op":true})", false},
      {R"({"op":["thread_info"]})", false},
      {R"({"op":{"thread_info":1}})", false},
      {R"({"op":""})", false},
      {R"({"op":"\u0000thread_info"})", false},
      {R"({"op":"Thread_Info"})", false},
      {R"({"op":"THREAD_INFO"})", false},
      {R"({"op":"thread_info "})", false},
      {R"({"op":" thread_info"})", false},
      {R"({"op":"thread_inf"})", false},
      {R"({"op":"thread_info_"})", false},
      // The first of two "op" members decides.
      {R"({"op":"other","op":"thread_info"})", false},
      {R"({"op":"thread_info","op":"other"})", true},
      // Nothing after an escaped NUL is compared.
      {R"({"op":"thread_info\u0000more"})", true},
      // Escapes spell the same name and value.
      {R"({"\u006fp":"thread\u005finfo"})", true},
      {R"({"id":7,"op":"thread_info","x":[1,{"y":null}],"z":"w"})", true},
      // Bytes that are not valid UTF-8 elsewhere: the default flags do not check.
      {"{\"op\":\"thread_info\",\"x\":\"\xff\"}", true},
      // Byte-order mark and white space.
      {"\xEF\xBB\xBF{\"op\":\"thread_info\"}", true},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{\"op\":\"thread_info\"}", false},
      {" \t\r\n{ \"op\" : \"thread_info\" } \n\t", true},
      {" ", false},
      {"\n\t\r ", false},
      // Text after the root.
      {R"({"op":"thread_info"}x)", false},
      {R"({"op":"thread_info"}{})", false},
      {R"({"op":"thread_info"},)", false},
      {R"({"op":"thread_info"} 1)", false},
      // A raw NUL byte ends the text.
      {"{\"op\":\"thread_info\"}\0garbage"s, true},
      {"{\"op\":\"thread_info\"} \0{"s, true},
      {"\0{\"op\":\"thread_info\"}"s, false},
      {"{\"op\":\"thread_info\0\"}"s, false},
      // Not JSON under the default flags.
      {R"({"op":"thread_info")", false},
      {R"({"op":"thread_info",})", false},
      {R"({'op':'thread_info'})", false},
      {R"(/**/{"op":"thread_info"})", false},
      {R"({op:"thread_info"})", false},
      // Empty: the one body that is logged.
      {"", false},
  };
  return s_lCases;
}

class HandlerTest : public testing::Test {
 protected:
  void Deliver(const std::string& strBody) {
    GetMsgTransmitInstance()->DeliverMsg("T_MSG_SYS_INFO", strBody);
  }

  simhost::SimHost m_host;
  testhost::LogCapture m_log;
  testhost::SentCapture m_sent;
  testhost::RunningModule m_module{m_host};
};

TEST_F(HandlerTest, AnswersThreadInfoOnlyAndLogsOnlyTheEmptyBody) {
  ASSERT_TRUE(m_module.Started());
  for (const Case& c : Cases()) {
    SCOPED_TRACE(testing::PrintToString(c.strBody));
    m_log.Clear();
    m_sent.Clear();
    Deliver(c.strBody);
    EXPECT_EQ(m_sent.Sent().size(), c.bAnswered ? 1u : 0u);
    std::vector<hostsvc::LogRecord> lRecords = m_log.Records();
    if (!c.strBody.empty()) {
      EXPECT_TRUE(lRecords.empty());
      continue;
    }
    ASSERT_EQ(lRecords.size(), 1u);
    EXPECT_EQ(lRecords[0].strText, "CSysInfoHandler Msg Empty");
    EXPECT_EQ(lRecords[0].eLevel, 2);
  }
}

// Runs one delivery on a new thread whose stack is nStackBytes.
void DeliverOnStack(const std::string& strBody, size_t nStackBytes) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, nStackBytes), 0);
  auto deliver = [](void* pBody) -> void* {
    GetMsgTransmitInstance()->DeliverMsg("T_MSG_SYS_INFO", *static_cast<std::string*>(pBody));
    return nullptr;
  };
  pthread_t thread;
  std::string strCopy = strBody;
  ASSERT_EQ(pthread_create(&thread, &attr, deliver, &strCopy), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

std::string Repeat(const std::string& strPart, size_t n) {
  std::string str;
  str.reserve(strPart.size() * n);
  for (size_t i = 0; i < n; ++i) str += strPart;
  return str;
}

// A recursive parse needs a stack frame per level: a million levels would
// overflow any thread's stack and end the host process.
TEST_F(HandlerTest, MillionLevelsDeepOnSmallStackGetNoAnswer) {
  ASSERT_TRUE(m_module.Started());
  const size_t kDepth = 1000000;
  const std::string strArrays(kDepth, '[');
  const std::string strObjects = Repeat(R"({"a":)", kDepth);
  const std::vector<std::string> lBodies = {
      strArrays, strArrays + std::string(kDepth, ']'), strObjects,
      strObjects + "1" + std::string(kDepth, '}'),  // an object root without "op"
  };
  for (const std::string& strBody : lBodies) {
    SCOPED_TRACE(strBody.substr(0, 8) + "... of " + std::to_string(strBody.size()) + " bytes");
    DeliverOnStack(strBody, 64 * 1024);
    EXPECT_TRUE(m_sent.Sent().empty());
    EXPECT_TRUE(m_log.Records().empty());
  }
  // The module still answers afterwards.
  Deliver(R"({"op":"thread_info"})");
  EXPECT_EQ(m_sent.Sent().size(), 1u);
}

struct Parsed {
  bool bError;
  rapidjson::Type eRoot;
  std::string strText;  // the document written back, when parsed
};

template <unsigned kFlags>
Parsed Parse(const std::string& strBody) {
  rapidjson::Document doc;
  testhost::ParseBody<kFlags>(strBody, doc);
  Parsed parsed{doc.HasParseError(), doc.GetType(), ""};
  if (parsed.bError) return parsed;
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  doc.Accept(writer);
  parsed.strText.assign(buffer.GetString(), buffer.GetSize());
  return parsed;
}

TEST(HandlerParse, IterativeFlagDecidesAsTheDefaultFlags) {
  constexpr unsigned kDefault = rapidjson::kParseDefaultFlags;
  constexpr unsigned kIterative = rapidjson::kParseDefaultFlags | rapidjson::kParseIterativeFlag;
  for (const Case& c : Cases()) {
    SCOPED_TRACE(testing::PrintToString(c.strBody));
    const Parsed recursive = Parse<kDefault>(c.strBody);
    const Parsed iterative = Parse<kIterative>(c.strBody);
    EXPECT_EQ(recursive.bError, iterative.bError);
    if (recursive.bError || iterative.bError) continue;
    EXPECT_EQ(recursive.eRoot, iterative.eRoot);
    EXPECT_EQ(recursive.strText, iterative.strText);
  }
}

}  // namespace
