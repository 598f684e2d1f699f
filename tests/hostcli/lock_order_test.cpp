// The edges of the order of locks that clang's analysis cannot see (between
// libraries, through the outputs' virtual calls, across threads), each taken
// in this one process as the programs take them. Under ThreadSanitizer,
// whose deadlock detector is on in its builds, a path among these that took
// one of them the other way is reported as a lock-order inversion.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "hostsvc/MsgTransmit.h"
#include "reading/Poller.h"
#include "syswatch-host/common/Events.h"
#include "syswatch-host/common/Output.h"
#include "syswatch-host/common/Signals.h"
#include "syswatch-host/metrics/ExporterFeed.h"

namespace {

using swhost::TableAnswer;

// The exporter's feed, its state read as a scrape reads it.
class CFeed : public swhost::CExporterFeed {
 public:
  CFeed() : CExporterFeed(Time::Real) {}
  bool Open(const swhost::Options&) override { return true; }
  swexport::Snapshot Scrape() { return State().Take(); }

 private:
  double ThrottledCpuSeconds(const swhost::TraceRow&) override { return 0; }
};

bool Answer(TableAnswer& answer) {
  answer.nBusiestTid = 7;
  answer.nBusiestAvg = 100;
  answer.vecRows = {{7, std::string(), 1, 1, 100}};
  answer.eStatus = TableAnswer::Status::Table;
  return true;
}

TEST(LockOrder, TheProgramsEdgesInOneProcess) {
  swhost::CEventQueue events;
  swhost::CStopSignals signals(events, "testing the order of locks");
  CFeed feed;
  swhost::COutputs outputs;
  int nHooks = 0;
  // The outputs' lock, then the stop signals': an output's end hook.
  outputs.Add(feed, [&] {
    signals.EndAtOnce("ending the outputs");
    ++nHooks;
  });
  // The poller's lock alone on its thread, then the event queue's.
  swread::CTablePoller poller(
      Answer, [](long) { return std::string("T"); }, std::chrono::milliseconds(1),
      [&events](const TableAnswer&) { events.Post(swhost::Event::Kind::SleepRatio, 5); });
  poller.Start();
  // A scrape: the exporter state's lock alone, on a thread of its own.
  std::atomic<bool> bStop{false};
  std::thread scraper([&] {
    while (!bStop) feed.Scrape();
  });
  // run's main thread: the event queue's, the poller's copied and released,
  // then the outputs' and under it the exporter state's.
  std::uint64_t nHanded = 0;
  swhost::MeterReading meter;
  for (int i = 1; i <= 20; ++i) {
    events.WaitUntil(swhost::Clock::now() + std::chrono::milliseconds(5));
    const swread::PollerState state = poller.State();
    if (state.answer && state.nAnswers != nHanded) outputs.Table(i * 1000, *state.answer);
    nHanded = state.nAnswers;
    meter.dElapsed = i;
    outputs.Row(meter, 5);
    outputs.RatioChange(i * 1000, 1, 5);
    outputs.Notice(i * 1000, "Enter sleep ratio adjust !!!");
  }
  // The transmitter's list of recorders, then a recorder's own, on two
  // sending threads.
  {
    hostsvc::CSentRecorder sent;
    std::thread sender(
        [] { hostsvc::DefaultMsgTransmit().TransmitMsg("T_MSG_SYS_INFO_RSP", "b", "", 0, 0); });
    hostsvc::DefaultMsgTransmit().TransmitMsg("T_MSG_SYS_INFO_RSP", "a", "", 0, 0);
    sender.join();
    EXPECT_EQ(sent.Take().size(), 2u);
  }
  bStop = true;
  scraper.join();
  poller.Stop();
  EXPECT_TRUE(outputs.End({}));
  EXPECT_EQ(nHooks, 1);
  const swexport::Snapshot served = feed.Scrape();
  ASSERT_TRUE(served.table);
  EXPECT_EQ(served.table->nBusiestTid, 7);
  EXPECT_EQ(served.nSleepRatio, 5u);
}

}  // namespace
