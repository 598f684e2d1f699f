// Asks the module about its thread table, about once a second, on a thread
// of its own named "Poller": a question waits while a busy pass holds the
// module's lock (about 2 s), so that neither a view nor a scrape ever asks
// the module itself. Its last answer, with thread names read outside the
// module's lock, is there for the taking (State); a host that wants every
// answer as it comes gives a function to hand it to.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "hostsvc/Mutex.h"
#include "reading/Table.h"

namespace swread {

// The poller's state: its last answer, and since when its current question
// waits for the module.
struct PollerState {
  std::optional<TableAnswer> answer;
  std::optional<Clock::time_point> askedAt;
  std::uint64_t nAnswers = 0;  // answers so far: a new one counts one more
};

class CTablePoller {
 public:
  // A thread's name as the host reads it; empty when the thread has ended.
  using NameOf = std::function<std::string(long nTid)>;
  // Called on the poller's thread with each answer, once it is stored,
  // holding no lock of the poller's.
  using Answered = std::function<void(const TableAnswer& answer)>;

  explicit CTablePoller(Query query, NameOf nameOf = ThreadName,
                        Clock::duration every = std::chrono::seconds(1), Answered answered = {});
  ~CTablePoller();  // stops and joins

  void Start();
  // No new question starts; the one under way ends when the module answers.
  void RequestStop();
  void Join();
  // RequestStop, then Join.
  void Stop();
  PollerState State();

 private:
  CTablePoller(const CTablePoller&) = delete;
  CTablePoller& operator=(const CTablePoller&) = delete;
  void Run();
  // Sleeps until the next question is due; false once a stop is asked for.
  bool Pause();

  const Query m_query;
  const NameOf m_nameOf;
  const Clock::duration m_every;
  const Answered m_answered;
  std::thread m_thread;
  hostsvc::CMutex m_mutex;  // held only to copy or store, and while pausing; calls out to nothing
  hostsvc::CCondVar m_stopped;
  bool m_bStop SYSWATCH_GUARDED_BY(m_mutex) = false;
  PollerState m_state SYSWATCH_GUARDED_BY(m_mutex);
};

}  // namespace swread
