// Console notifications: the command `notify` that the console page raises
// them with, the slot that remembers what the next return to the
// application should open, and opening it.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/commands.h"

namespace qlm::notify {

using Clock = std::chrono::steady_clock;

// ---- The command's rules ----

// The title of a kind ("info" -> "溪石舟"); kinds are compared exactly.
std::optional<std::string_view> notify_title(std::string_view kind);
// The text without U+0000–U+001F and U+007F–U+009F, judged by code point;
// every other character stays, in order.
std::string strip_control_chars(std::string_view text);
// The body of a notification: trimmed of Unicode white space, then stripped
// of control characters (not trimmed again). Nothing when that leaves it
// empty or longer than 200 characters.
std::optional<std::string> clean_notify_text(std::string_view text);
// A route for the console: absent or blank gives none, so does a route the
// console route check refuses.
std::optional<std::string> notification_route(const std::optional<std::string>& route);

// The times of the `notify` notifications shown in the last 60 s, oldest
// first: whether one more may be shown at `now` (at most 6 in any 60 s); an
// allowed one is recorded. The caller holds the window's lock.
bool notify_rate_ok(std::deque<Clock::time_point>& shown, Clock::time_point now);

// What the next return to the application opens.
class PendingNotification {
 public:
  // A `notify` notification with its route (or none).
  void set(std::optional<std::string> route, Clock::time_point now);
  // Another notification of the application: a return opens nothing.
  void mark_shown(Clock::time_point now);
  // Empties the slot. A `notify` notification at most 120 s old gives its
  // route to open (possibly none); anything else gives nothing.
  std::optional<std::optional<std::string>> take(Clock::time_point now);

 private:
  struct ShownWithoutRoute {};
  using Target = std::variant<std::monostate, ShownWithoutRoute, std::optional<std::string>>;
  std::mutex mu_;
  Target target_;
  Clock::time_point stamp_{};
};

// ---- The application's slot ----

// Records a `notify` notification with its route.
void set_pending_notification(std::optional<std::string> route);
// Records that the application showed a notification of its own, one
// without a route: a later return to the application then opens nothing.
void mark_notification_shown();
// Where a fresh route goes (setup: the console's notification route); until
// set, routes are dropped.
void set_route_delivery(std::function<void(const std::optional<std::string>&)> deliver);
// The user came back ("notify-activate": a notification was clicked;
// "notify-focus": window "main" gained the focus): a fresh `notify` route is
// delivered, on a thread named `reason` when called on the main thread.
void notify_open(const std::string& reason);

struct NotifyDeps {
  platform::Platform& platform;
  // The status poller's de-duplication: true when the key may be shown (and
  // it is then remembered).
  std::function<bool(const std::string& key)> dedupe;
};

std::vector<Command> commands(NotifyDeps deps);

}  // namespace qlm::notify
