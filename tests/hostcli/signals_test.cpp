// A stop signal that ends the program at once: its line is the last one the
// program writes, even when another thread writes just then.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "syswatch-host/common/Console.h"
#include "syswatch-host/common/Events.h"
#include "syswatch-host/common/Signals.h"

namespace {

// A thread that writes once when let go, as the simulation's thread writes a
// ratio change.
class CLateWriter {
 public:
  CLateWriter()
      : m_thread([this] {
          std::unique_lock<std::mutex> lock(m_mutex);
          m_goes.wait(lock, [this] { return m_bGo; });
          swhost::Say("at 24 s the sleep ratio went from 1 to 5");
          swhost::PrintOut("a row\n");
        }) {}
  // Lets it write and waits until it has.
  void WriteNow() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_bGo = true;
    }
    m_goes.notify_all();
    m_thread.join();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_goes;
  bool m_bGo = false;
  std::thread m_thread;
};

// Takes a stop signal while ending at once; the writer writes once the stop
// is decided, before the program ends.
[[noreturn]] void StopWhileWriting(int nSignal) {
  swhost::CEventQueue events;
  // The writer's thread starts after the signals are blocked, as the
  // simulation's does; the signal thread finds it through an atomic.
  std::atomic<CLateWriter*> pWriter{nullptr};
  swhost::CStopSignals signals(events, "simulating: no output written",
                               [&pWriter] { pWriter.load()->WriteNow(); });
  CLateWriter writer;
  pWriter = &writer;
  kill(getpid(), nSignal);
  for (;;) pause();
}

TEST(StopSignalsDeathTest, StopLineIsTheLast) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int nSignal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(nSignal);
    EXPECT_EXIT(StopWhileWriting(nSignal), testing::KilledBySignal(nSignal),
                "^syswatch-host: stopped while simulating: no output written\n$");
  }
}

}  // namespace
