// The host library's logger: messages of any length arrive whole, and a sink
// that calls back into the logger neither hangs nor goes unreported.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/QelUtil.h"
#include "hostsvc/Log.h"
#include "hostsvc/StreamWriter.h"
#include "tests/testhost/Capture.h"

namespace {

// --- logging ----------------------------------------------------------------

TEST(Log, MessagesOfAnyLengthArriveWhole) {
  testhost::LogCapture log;
  for (size_t nLen : {0, 1, 1022, 1023, 1024, 1025, 5000, 100000}) {
    const std::string strText(nLen, 'x');
    log.Clear();
    qel::CLogMessage::GetInstance().log(qel::QEL_LOG_INFO, __FILE__, __LINE__, "%s|",
                                        strText.c_str());
    const std::vector<hostsvc::LogRecord> lRecords = log.Records();
    ASSERT_EQ(lRecords.size(), 1u) << nLen;
    EXPECT_EQ(lRecords[0].strText.size(), nLen + 1);
    EXPECT_TRUE(lRecords[0].strText == strText + "|") << nLen;
  }
}

// A sink that logs, or replaces the sink, from inside its call: the logger
// holds its lock there, so the record goes to standard error and the
// replacement is refused, each marked.
TEST(Log, SinkThatCallsBackIntoTheLogger) {
  struct Case {
    const char* pszName;
    std::function<void()> inSink;
    const char* pszStderr;
  };
  const Case cases[] = {
      {"log", [] { qel::CLogMessage::GetInstance().WriteLogMessage("inner", qel::QEL_LOG_INFO); },
       "inner [logged inside the log sink]"},
      {"SetLogSink", [] { hostsvc::SetLogSink(nullptr); },
       "SetLogSink inside the log sink: refused"},
  };
  for (const Case& c : cases) {
    testhost::Recorder<std::string> sunk;
    hostsvc::SetLogSink([&](const hostsvc::LogRecord& record) {
      sunk.Add(record.strText);
      if (record.strText == "outer") c.inSink();
    });
    testing::internal::CaptureStderr();
    qel::CLogMessage::GetInstance().WriteLogMessage("outer", qel::QEL_LOG_INFO);
    qel::CLogMessage::GetInstance().WriteLogMessage("after", qel::QEL_LOG_INFO);
    // Standard error is written by its own thread.
    hostsvc::CStreamWriter::Standard(2).Drain(std::chrono::steady_clock::now() +
                                              std::chrono::seconds(60));
    const std::string strStderr = testing::internal::GetCapturedStderr();
    hostsvc::SetLogSink(nullptr);
    EXPECT_EQ(sunk.Items(), (std::vector<std::string>{"outer", "after"})) << c.pszName;
    EXPECT_NE(strStderr.find(c.pszStderr), std::string::npos) << c.pszName << ": " << strStderr;
  }
}

// Standard error on a pipe that is full and that nobody reads: a log call
// without a sink still returns at once, the lines beyond the queue's room are
// dropped and counted, and once the pipe is read the rest comes out, with a
// line that says how many were lost.
TEST(Log, BlockedStandardErrorNeverHoldsALogCall) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fcntl(fds[1], F_SETPIPE_SZ, 4096);
  ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  const std::string strFill(4096, '-');
  while (write(fds[1], strFill.data(), strFill.size()) > 0) {
  }
  ASSERT_EQ(fcntl(fds[1], F_SETFL, 0), 0);
  fflush(stderr);
  const int nSaved = dup(2);
  ASSERT_EQ(dup2(fds[1], 2), 2);
  hostsvc::CStreamWriter& writer = hostsvc::CStreamWriter::Standard(2);
  const uint64_t nDroppedBefore = writer.Dropped();
  // Twice the queue's room, from a thread of its own: before the writer had
  // a thread, the first line blocked it for good.
  const std::string strLine(1000, 'x');
  std::atomic<bool> bLogged{false};
  std::thread logger([&] {
    for (size_t i = 0; i < 2 * hostsvc::CStreamWriter::kMaxQueuedBytes / strLine.size(); ++i)
      qel::CLogMessage::GetInstance().WriteLogMessage(strLine, qel::QEL_LOG_INFO);
    bLogged = true;
  });
  for (int i = 0; i < 600 && !bLogged; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const bool bReturned = bLogged;
  // Read what comes, to the end, whatever the outcome.
  std::string strRead;
  std::thread reader([&] {
    char szBuf[65536];
    for (ssize_t n; (n = read(fds[0], szBuf, sizeof(szBuf))) > 0;) strRead.append(szBuf, n);
  });
  logger.join();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  EXPECT_TRUE(writer.Drain(deadline));
  qel::CLogMessage::GetInstance().WriteLogMessage("after", qel::QEL_LOG_INFO);
  EXPECT_TRUE(writer.Drain(deadline));
  dup2(nSaved, 2);
  close(nSaved);
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_TRUE(bReturned);
  const uint64_t nDropped = writer.Dropped() - nDroppedBefore;
  EXPECT_GT(nDropped, 0u);
  EXPECT_NE(strRead.find("[" + std::to_string(nDropped) +
                         " lines dropped: standard error was blocked]\n"),
            std::string::npos);
  EXPECT_NE(strRead.find(" after\n"), std::string::npos);
}

}  // namespace
