#include "syswatch-host/run/CursesView.h"

#include <curses.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>
#include <utility>

namespace swhost {

namespace {

// The view's thread reads keys this often, and at once when woken.
constexpr int kKeyPollMs = 100;

void Draw(const ViewInput& input) {
  erase();
  std::vector<std::string> vecLines = ScreenLines(input, static_cast<size_t>(LINES));
  for (size_t i = 0; i < vecLines.size(); ++i) {
    // The title and the table's column heads stand out.
    bool bHead = i == 0 || vecLines[i] == kTableHead;
    if (bHead) attron(A_BOLD);
    mvaddnstr(static_cast<int>(i), 0, vecLines[i].c_str(), COLS);
    if (bHead) attroff(A_BOLD);
  }
  refresh();
}

// How long the view waits for its thread to end before leaving it.
constexpr std::chrono::seconds kEndWait{1};

}  // namespace

class CCursesView::CShared {
 public:
  CShared(CEventQueue& events, screen* pScreen) : m_pScreen(pScreen), m_pEvents(&events) {}
  ~CShared() {
    for (int nFd : m_aWake)
      if (nFd >= 0) close(nFd);
  }
  CShared(const CShared&) = delete;
  CShared& operator=(const CShared&) = delete;

  bool MakeWakePipe() { return pipe2(m_aWake, O_CLOEXEC | O_NONBLOCK) == 0; }

  // The view's side: the latest input replaces one not yet drawn.
  void Give(const ViewInput& input) {
    {
      hostsvc::CMutexLock lock(&m_mutex);
      m_input = input;
    }
    Wake();
  }
  // Asks the thread to end, and waits for that until deadline; true when it
  // has. No stop is posted from then on.
  bool End(Clock::time_point deadline) {
    {
      hostsvc::CMutexLock lock(&m_mutex);
      m_bStop = true;
      m_pEvents = nullptr;
    }
    Wake();
    hostsvc::CMutexLock lock(&m_mutex);
    while (!m_bDone)
      if (!m_done.WaitUntil(m_mutex, deadline) && Clock::now() >= deadline) return false;
    return true;
  }

  // The thread's side: draws what it is given, reads keys, until End; then
  // gives the terminal back, which writes to it too.
  // Keys and the terminal waited for with poll rather than getch's timeout:
  // once the terminal is gone (hung up, SIGHUP ignored) getch fails at once,
  // every time, and the wait would spin.
  void Run() {
    std::optional<ViewInput> last;
    bool bGone = false;  // the terminal: no keys read from then on
    for (;;) {
      std::optional<ViewInput> next;
      if (!Take(next)) break;
      if (next) {
        last = std::move(next);
        Draw(*last);
      }
      pollfd fds[2] = {{m_aWake[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
      const int nReady = poll(fds, bGone ? 1 : 2, kKeyPollMs);
      char szDrain[64];
      while (read(m_aWake[0], szDrain, sizeof(szDrain)) > 0) {
      }
      if (bGone) continue;
      timeout(0);
      const int nKey = getch();  // also after a time out: a resize shows here
      const short nInput = fds[1].revents;
      if (nReady > 0 && nInput != 0 && (nKey == ERR || (nInput & (POLLHUP | POLLERR | POLLNVAL)))) {
        // Readable and yet no key: the terminal is gone. Nobody watches now.
        bGone = true;
        PostStop();
        continue;
      }
      if (nKey == 'q' || nKey == 'Q') PostStop();
      if (nKey == KEY_RESIZE && last) Draw(*last);
    }
    endwin();
    delscreen(m_pScreen);
    hostsvc::CMutexLock lock(&m_mutex);
    m_bDone = true;
    m_done.SignalAll();
  }

 private:
  // False once the thread is to end.
  bool Take(std::optional<ViewInput>& input) {
    hostsvc::CMutexLock lock(&m_mutex);
    if (m_bStop) return false;
    input = std::exchange(m_input, std::nullopt);
    return true;
  }
  // Under the lock, so that End cannot retire the queue meanwhile.
  void PostStop() {
    hostsvc::CMutexLock lock(&m_mutex);
    if (m_pEvents) m_pEvents->Post(Event::Kind::Stop);
  }
  void Wake() const {
    const char c = 0;
    static_cast<void>(write(m_aWake[1], &c, 1));  // a full pipe wakes the thread all the same
  }

  screen* const m_pScreen;
  hostsvc::CMutex m_mutex;
  hostsvc::CCondVar m_done;                                       // m_bDone was set
  std::optional<ViewInput> m_input SYSWATCH_GUARDED_BY(m_mutex);  // not drawn yet
  bool m_bStop SYSWATCH_GUARDED_BY(m_mutex) = false;
  bool m_bDone SYSWATCH_GUARDED_BY(m_mutex) = false;    // the thread has ended
  CEventQueue* m_pEvents SYSWATCH_GUARDED_BY(m_mutex);  // null once ended
  int m_aWake[2] = {-1, -1};                            // written by the view, polled by the thread
};

CCursesView::CCursesView(const termios& modes, std::shared_ptr<CShared> pShared)
    : m_modes(modes), m_pShared(std::move(pShared)) {}

std::unique_ptr<CCursesView> CCursesView::Open(CEventQueue& events) {
  termios modes{};
  if (tcgetattr(STDOUT_FILENO, &modes) != 0) return nullptr;
  screen* pScreen = newterm(nullptr, stdout, stdin);
  if (!pScreen) return nullptr;
  cbreak();
  noecho();
  keypad(stdscr, TRUE);
  curs_set(0);
  auto pShared = std::make_shared<CShared>(events, pScreen);
  std::unique_ptr<CCursesView> pView(new CCursesView(modes, pShared));
  if (pShared->MakeWakePipe()) {
    try {
      pView->m_thread = std::thread([pShared] { pShared->Run(); });
      pthread_setname_np(pView->m_thread.native_handle(), "View");
      return pView;
    } catch (const std::system_error&) {
    }
  }
  endwin();
  delscreen(pScreen);
  return nullptr;
}

CCursesView::~CCursesView() {
  if (!m_thread.joinable()) return;  // Open gave the terminal back
  if (EndThread()) {
    m_thread.join();
    return;
  }
  // Its terminal takes no output: the thread stays in ncurses, which is not
  // called again; the modes need no output.
  m_thread.detach();
  tcsetattr(STDOUT_FILENO, TCSANOW, &m_modes);
}

bool CCursesView::EndThread() { return m_pShared->End(Clock::now() + kEndWait); }

std::vector<Event> CCursesView::WaitUntil(CEventQueue& events, Clock::time_point deadline) {
  return events.WaitUntil(deadline);
}

void CCursesView::Show(const ViewInput& input) { m_pShared->Give(input); }

}  // namespace swhost
