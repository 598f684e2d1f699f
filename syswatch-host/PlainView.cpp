/*
 * Prints one line per Show and flushes it at once, so that a reader on a pipe is not kept waiting.
 */
#include "syswatch-host/PlainView.h"

#include <cstdio>

namespace host {

std::vector<Event> CPlainView::WaitUntil(CEventQueue& events, Clock::time_point deadline) {
  return events.WaitUntil(deadline);
}

void CPlainView::Show(const ViewInput& input) {
  std::string strLine = PlainLine(input) + '\n';
  fwrite(strLine.data(), 1, strLine.size(), stdout);
  fflush(stdout);
}

}  // namespace host
