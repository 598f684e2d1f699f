// The three notices the module logs at level 4 as it regulates the sleep
// ratio, named once: the module logs these texts, byte for byte, and a host
// that counts them (the exporter, the tests) knows them by these.
#pragma once

#include <optional>
#include <string_view>

namespace syswatch {

enum class Notice { Enter, ExitSlow, Exit };

// Indexed by Notice.
inline constexpr const char* kNoticeTexts[] = {
    "Enter sleep ratio adjust !!!",
    "Exit sleep ratio adjust slow !!!",
    "Exit sleep ratio adjust !!!",
};

constexpr const char* NoticeText(Notice eNotice) { return kNoticeTexts[static_cast<int>(eNotice)]; }

// Which notice a logged text is, if any: exactly one of the texts.
inline std::optional<Notice> NoticeOf(std::string_view text) {
  for (Notice eNotice : {Notice::Enter, Notice::ExitSlow, Notice::Exit})
    if (text == NoticeText(eNotice)) return eNotice;
  return std::nullopt;
}

}  // namespace syswatch
