// The live view, drawn with ncurses on the terminal of standard output.
// It reads keys itself ('q' queues a stop); Ctrl-C still arrives as a
// signal, since the terminal stays in cbreak mode.
#pragma once

#include <memory>
#include <optional>

#include "syswatch-host/run/View.h"

struct screen;

namespace swhost {

class CCursesView : public IView {
 public:
  // Takes over the terminal; null when it cannot (e.g. an unknown TERM).
  static std::unique_ptr<CCursesView> Open();
  ~CCursesView() override;  // gives the terminal back as it was

  std::vector<Event> WaitUntil(CEventQueue& events, Clock::time_point deadline) override;
  void Show(const ViewInput& input) override;

 private:
  explicit CCursesView(screen* pScreen) : m_pScreen(pScreen) {}
  void Draw();

  screen* m_pScreen;
  std::optional<ViewInput> m_lastInput;  // drawn again when the terminal is resized
};

}  // namespace swhost
