#include "syswatch-host/run/CursesView.h"

#include <curses.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>

namespace swhost {

namespace {

// Keys are polled this often while waiting for the next second.
constexpr int kKeyPollMs = 100;

int MsUntil(Clock::time_point deadline) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return ms <= 0 ? 0 : ms < kKeyPollMs ? static_cast<int>(ms) : kKeyPollMs;
}

}  // namespace

std::unique_ptr<CCursesView> CCursesView::Open() {
  screen* pScreen = newterm(nullptr, stdout, stdin);
  if (!pScreen) return nullptr;
  cbreak();
  noecho();
  keypad(stdscr, TRUE);
  curs_set(0);
  return std::unique_ptr<CCursesView>(new CCursesView(pScreen));
}

CCursesView::~CCursesView() {
  endwin();
  delscreen(m_pScreen);
}

// The terminal waited for with poll rather than getch's timeout: once it is
// gone (hung up, SIGHUP ignored) getch fails at once, every time, and the
// wait would spin.
std::vector<Event> CCursesView::WaitUntil(CEventQueue& events, Clock::time_point deadline) {
  for (;;) {
    std::vector<Event> vecEvents = events.Take();
    if (!vecEvents.empty() || Clock::now() >= deadline) return vecEvents;
    pollfd input = {STDIN_FILENO, POLLIN, 0};
    int nReady = poll(&input, 1, MsUntil(deadline));
    timeout(0);
    int nKey = getch();  // also after a time out: a resize shows here
    if (nReady > 0 && (nKey == ERR || (input.revents & (POLLHUP | POLLERR | POLLNVAL)))) {
      // Readable and yet no key: the terminal is gone. Nobody watches now.
      events.Post(Event::Kind::Stop);
      continue;
    }
    if (nKey == 'q' || nKey == 'Q') events.Post(Event::Kind::Stop);
    if (nKey == KEY_RESIZE) Draw();
  }
}

void CCursesView::Show(const ViewInput& input) {
  m_lastInput = input;
  Draw();
}

void CCursesView::Draw() {
  if (!m_lastInput) return;
  erase();
  std::vector<std::string> vecLines = ScreenLines(*m_lastInput, static_cast<size_t>(LINES));
  for (size_t i = 0; i < vecLines.size(); ++i) {
    // The title and the table's column heads stand out.
    bool bHead = i == 0 || vecLines[i] == kTableHead;
    if (bHead) attron(A_BOLD);
    mvaddnstr(static_cast<int>(i), 0, vecLines[i].c_str(), COLS);
    if (bHead) attroff(A_BOLD);
  }
  refresh();
}

}  // namespace swhost
