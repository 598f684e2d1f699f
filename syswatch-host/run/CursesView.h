// The live view, drawn with ncurses on the terminal of standard output by a
// thread of its own ("View"), the only one that calls ncurses: a terminal
// that takes no output (stopped with Ctrl-S) holds that thread, never the
// run. It reads keys itself ('q' queues a stop); Ctrl-C still arrives as a
// signal, since the terminal stays in cbreak mode.
//
// The view and its thread share a CShared, which outlives the view when the
// thread is left stuck on the terminal; its m_mutex guards what they hand
// each other and is held while the thread posts to the event queue.
#pragma once

#include <termios.h>

#include <memory>
#include <optional>
#include <thread>

#include "hostsvc/Mutex.h"
#include "syswatch-host/run/View.h"

struct screen;

namespace swhost {

class CCursesView : public IView {
 public:
  // Takes over the terminal; null when it cannot (e.g. an unknown TERM, or
  // no thread for it). The view's stops go to events.
  static std::unique_ptr<CCursesView> Open(CEventQueue& events);
  // Gives the terminal back as it was. A thread that does not end within a
  // second (its terminal takes no output) is left, and the terminal only
  // gets its modes back.
  ~CCursesView() override;

  std::vector<Event> WaitUntil(CEventQueue& events, Clock::time_point deadline) override;
  // Hands the input to the view's thread, which draws it: never waits on the
  // terminal.
  void Show(const ViewInput& input) override;

 private:
  class CShared;
  CCursesView(const termios& modes, std::shared_ptr<CShared> pShared);
  CCursesView(const CCursesView&) = delete;
  CCursesView& operator=(const CCursesView&) = delete;
  // Asks the thread to end; true when it has, within the wait.
  bool EndThread();

  const termios m_modes;  // the terminal's, before the view took it
  const std::shared_ptr<CShared> m_pShared;
  std::thread m_thread;
};

}  // namespace swhost
