// The throttle of outside opens: navigations and new windows that leave the
// application's windows go to the browser at most 2 times in any second and
// 10 times in any minute, however many windows ask. The console's own
// open_external is no such open.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <string_view>

#include "platform/platform.h"

namespace qlm::console {

class ExternalOpens {
 public:
  using Clock = std::chrono::steady_clock;

  // Whether one more open may go out now; an allowed one is recorded. Check
  // and record happen under one lock, so racing windows count correctly.
  bool allow(Clock::time_point now);
  bool allow() { return allow(Clock::now()); }

 private:
  std::mutex mu_;
  std::deque<Clock::time_point> opens_;  // at most 10, oldest first
};

// Hands the URL, parsed and serialised again (never the page's raw text), to
// the desktop's default handler; text that does not parse, and a failure to
// open, are ignored.
void open_in_browser(platform::Platform& platform, std::string_view url);

}  // namespace qlm::console
