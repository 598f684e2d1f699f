// Bad input straight into the message handler: bodies of 100 MB (10 MB
// under a sanitizer), a million nesting levels, random bytes. Each gets its
// fixed answer, one report or none, and prints the peak memory it cost per
// byte of body as a figure.
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "simhost/SimHost.h"
#include "sysinfo/SysInfoHandler.h"
#include "tests/reliability/ReportCheck.h"
#include "tests/testhost/Capture.h"
#include "tests/testhost/RunningModule.h"
#include "tests/testhost/Sanitizer.h"

namespace {

constexpr size_t kLargeBody = (testhost::kSanitized ? 10 : 100) * size_t{1024 * 1024};
constexpr size_t kLevels = 1000000;
constexpr int kShortBodies = 20000;
const std::vector<long> kScriptTids = {41, 42, 43};

// A field of /proc/self/status, in KiB; -1 when missing.
long StatusKiB(const std::string& strField) {
  std::ifstream status("/proc/self/status");
  std::string strLine;
  while (std::getline(status, strLine))
    if (strLine.compare(0, strField.size() + 1, strField + ":") == 0)
      return std::stol(strLine.substr(strField.size() + 1));
  return -1;
}

// Resets the peak resident size to the current one.
bool ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.close();
  return !clear.fail();
}

std::string RandomBytes(size_t nSize, std::mt19937_64& rng) {
  std::string str(nSize, '\0');
  for (size_t i = 0; i < nSize; i += 8) {
    const unsigned long long nBits = rng();
    for (size_t j = 0; j < 8 && i + j < nSize; ++j)
      str[i + j] = static_cast<char>(nBits >> (8 * j));
  }
  return str;
}

class BadInput : public ::testing::Test {
 protected:
  void SetUp() override {
    m_host.SetProcessLoad(5000);
    for (long nTid : kScriptTids) {
      m_host.SetThread(nTid);
      m_host.SetThreadLoad(nTid, 2500);
    }
  }

  // Hands the body to the handler and prints the peak memory that it cost;
  // returns the number of reports it sent.
  size_t Handle(const char* pszName, const std::string& strBody, size_t nLevels = 0) {
    m_sent.Clear();
    const bool bPeak = ResetPeak();
    const long nBefore = StatusKiB("VmRSS");
    m_handler.handler(strBody);
    const long nGrowth = (StatusKiB("VmHWM") - nBefore) * 1024;
    if (bPeak) {
      printf("FIGURE: bad_input %s body_bytes=%zu peak_growth_bytes=%ld per_body_byte=%.2f",
             pszName, strBody.size(), nGrowth, static_cast<double>(nGrowth) / strBody.size());
      if (nLevels) printf(" per_level=%.1f", static_cast<double>(nGrowth) / nLevels);
      printf("\n");
    }
    return Reports();
  }

  // The reports sent since the last Clear, each checked.
  size_t Reports() {
    std::vector<hostsvc::SentMsg> lSent = m_sent.Sent();
    for (const hostsvc::SentMsg& msg : lSent) {
      std::vector<long> lTids;
      EXPECT_EQ(reliability::CheckReport(msg.strBody, lTids), "");
      EXPECT_EQ(lTids, kScriptTids);
    }
    return lSent.size();
  }

  simhost::SimHost m_host;
  testhost::SentCapture m_sent;
  testhost::LogCapture m_log;
  CSysInfoHandler m_handler;
};

TEST_F(BadInput, LargeAndDeepBodies) {
  testhost::RunningModule running(m_host);
  ASSERT_TRUE(running.Started());
  std::mt19937_64 rng(11);

  const std::string strRequestHead = R"({"op":"thread_info","pad":")";
  std::string strBody = strRequestHead + std::string(kLargeBody - strRequestHead.size() - 2, 'x');
  strBody += "\"}";
  EXPECT_EQ(Handle("large_member", strBody), 1u);
  strBody = RandomBytes(kLargeBody, rng);
  EXPECT_EQ(Handle("large_random", strBody), 0u);
  // Printable random text that never closes: the parse fails only at the end.
  strBody = strRequestHead + RandomBytes(kLargeBody - strRequestHead.size(), rng);
  for (size_t i = strRequestHead.size(); i < strBody.size(); ++i)
    strBody[i] = static_cast<char>('a' + static_cast<unsigned char>(strBody[i]) % 26);
  EXPECT_EQ(Handle("large_member_unclosed", strBody), 0u);

  strBody = std::string(kLevels, '[') + std::string(kLevels, ']');
  EXPECT_EQ(Handle("nested_arrays", strBody, kLevels), 0u);
  strBody = std::string(kLevels, '[');
  EXPECT_EQ(Handle("nested_unclosed", strBody, kLevels), 0u);
  strBody = R"({"op":"thread_info","deep":)";
  for (size_t i = 0; i < kLevels; ++i) strBody += R"({"a":)";
  strBody += "0" + std::string(kLevels, '}') + "}";
  EXPECT_EQ(Handle("nested_objects_in_request", strBody, kLevels), 1u);
  EXPECT_TRUE(m_log.Records().empty());
}

// Short random bodies from JSON's own tokens, so that some parse and a few
// ask for the report: an answer only where "thread_info" was asked for.
TEST_F(BadInput, ShortRandomBodies) {
  testhost::RunningModule running(m_host);
  ASSERT_TRUE(running.Started());
  static const std::string kTokens[] = {"{",
                                        "}",
                                        "[",
                                        "]",
                                        ":",
                                        ",",
                                        "\"",
                                        "\"op\"",
                                        "\"thread_info\"",
                                        "\\u0000",
                                        "\\",
                                        " ",
                                        "\xef\xbb\xbf",
                                        "null",
                                        "1e999",
                                        "-0",
                                        "\xff",
                                        std::string(1, '\0')};
  static const char* const kOpenings[] = {"", "{", R"({"op":)", R"({"op":"thread_info")"};
  std::mt19937 rng(5);
  int nAnswered = 0, nEmpty = 0;
  for (int i = 0; i < kShortBodies; ++i) {
    std::string strBody = kOpenings[i % 4];
    const int nTokens = static_cast<int>(rng() % 12);
    for (int j = 0; j < nTokens; ++j)
      strBody += kTokens[rng() % (sizeof(kTokens) / sizeof(*kTokens))];
    m_sent.Clear();
    m_handler.handler(strBody);
    const size_t nSent = Reports();
    ASSERT_LE(nSent, 1u) << strBody;
    if (nSent) {
      EXPECT_NE(strBody.find("\"thread_info\""), std::string::npos) << strBody;
    }
    nAnswered += static_cast<int>(nSent);
    nEmpty += strBody.empty();
  }
  EXPECT_EQ(m_log.Count("CSysInfoHandler Msg Empty"), nEmpty);
  EXPECT_GT(nAnswered, 0);
  printf("FIGURE: bad_input short_random bodies=%d answered=%d empty=%d\n", kShortBodies, nAnswered,
         nEmpty);
}

}  // namespace
