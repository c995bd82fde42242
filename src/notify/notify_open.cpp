/*
 * Checks and shows console notifications and remembers what a later return to the application
 * should open. The `notify` command checks the kind, cleans the text, skips showing when window
 * "main" is visible and focused, then applies the de-duplication and the process-wide rate window.
 * Only after that does it show the notification and record its route in the process slot.
 * notify_open empties that slot and hands a fresh route to the delivery function that
 * set_route_delivery installed. set, mark_shown and take share one mutex, so the last of set and
 * mark_shown before a take decides what take sees.
 */
#include "notify/notify_open.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "base/locked.h"
#include "base/thread.h"
#include "base/utf8.h"
#include "console/routes.h"

namespace qlm::notify {

namespace {

constexpr size_t kMaxTextChars = 200;
// Together with kRateWindow: the seventh notification inside any 60 s is refused.
constexpr size_t kMaxPerWindow = 6;
constexpr auto kRateWindow = std::chrono::seconds(60);
// A route older than this at take is thrown away rather than delivered.
constexpr auto kRouteFreshFor = std::chrono::seconds(120);

// Looked up linearly by exact kind; "failed" and "failure" share one title.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kTitles = {{
    {"info", "溪石舟"},
    {"login", "账号登录"},
    {"review", "待审核"},
    {"failed", "需要处理"},
    {"failure", "需要处理"},
    {"publish", "发布"},
    {"waiting", "等你操作"},
}};

// Zero when `later` is before `earlier`.
Clock::duration age(Clock::time_point earlier, Clock::time_point later) {
  // Clamping keeps a stamp that lies after `now` at age zero, so it counts as fresh instead of the
  // subtraction going negative.
  return later > earlier ? later - earlier : Clock::duration::zero();
}

// The application's slot and the `notify` rate window, for the process.
struct Process {
  // The slot locks itself; rate_window is guarded only by rate_mu, which rate_ok holds around
  // notify_rate_ok as that function requires.
  PendingNotification pending;
  std::mutex rate_mu;
  std::deque<Clock::time_point> rate_window;
  Locked<std::function<void(const std::optional<std::string>&)>> deliver;

  bool rate_ok(Clock::time_point now) {
    std::lock_guard<std::mutex> g(rate_mu);
    return notify_rate_ok(rate_window, now);
  }
};

Process& process() {
  static Process* p = new Process;  // never destroyed: threads may use it at exit
  return *p;
}

}  // namespace

std::optional<std::string_view> notify_title(std::string_view kind) {
  for (const auto& [k, title] : kTitles)
    if (k == kind) return title;
  return std::nullopt;
}

std::string strip_control_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<uint8_t>(text[i]);
    if (b < 0x20 || b == 0x7F) continue;
    // U+0080–U+009F are C2 80–C2 9F; a lone byte of another character never
    // looks like them in valid UTF-8.
    if (b == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<uint8_t>(text[i + 1]);
      // Both bytes are dropped, e.g. "a\xC2\x85b" becomes "ab".
      if (next >= 0x80 && next <= 0x9F) {
        ++i;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::optional<std::string> clean_notify_text(std::string_view text) {
  const std::string valid = utf8_lossy(text);
  // Trimming comes before stripping, so " \x01 x" trims to "\x01 x" and then strips to " x",
  // keeping the space that the control character hid.
  std::string cleaned = strip_control_chars(trim_unicode_ws(valid));
  // The limit counts code points, so 200 Chinese characters pass although they take 600 bytes.
  if (cleaned.empty() || count_scalars(cleaned) > kMaxTextChars) return std::nullopt;
  return cleaned;
}

std::optional<std::string> notification_route(const std::optional<std::string>& route) {
  if (!route) return std::nullopt;
  const std::string valid = utf8_lossy(*route);
  std::string_view trimmed = trim_unicode_ws(valid);
  if (trimmed.empty()) return std::nullopt;
  // The route check has the last word; a route it refuses yields no route at all.
  return console::sanitize_route(trimmed);
}

bool notify_rate_ok(std::deque<Clock::time_point>& shown, Clock::time_point now) {
  while (!shown.empty() && age(shown.front(), now) >= kRateWindow) shown.pop_front();
  if (shown.size() >= kMaxPerWindow) return false;
  shown.push_back(now);
  return true;
}

void PendingNotification::set(std::optional<std::string> route, Clock::time_point now) {
  std::lock_guard<std::mutex> g(mu_);
  target_ = std::move(route);
  stamp_ = now;
}

void PendingNotification::mark_shown(Clock::time_point now) {
  std::lock_guard<std::mutex> g(mu_);
  target_ = ShownWithoutRoute{};
  stamp_ = now;
}

std::optional<std::optional<std::string>> PendingNotification::take(Clock::time_point now) {
  std::lock_guard<std::mutex> g(mu_);
  // The slot is emptied on every take, even when the route is stale or the last entry was
  // mark_shown, so each route is delivered at most once.
  Target target = std::exchange(target_, std::monostate{});
  auto* route = std::get_if<std::optional<std::string>>(&target);
  // An inner nullopt still counts: a `notify` notification without a route delivers "no route".
  if (!route || age(stamp_, now) >= kRouteFreshFor) return std::nullopt;
  return std::move(*route);
}

void set_pending_notification(std::optional<std::string> route) {
  process().pending.set(std::move(route), Clock::now());
}

void mark_notification_shown() { process().pending.mark_shown(Clock::now()); }

void set_route_delivery(std::function<void(const std::optional<std::string>&)> deliver) {
  process().deliver.set(std::move(deliver));
}

void notify_open(const std::string& reason) {
  // Taking first means a route is consumed even when no delivery is set, which is how routes are
  // dropped before setup.
  auto route = process().pending.take(Clock::now());
  if (!route) return;
  auto deliver = process().deliver.get();
  if (!deliver) return;
  run_off_main_thread(reason, [deliver = std::move(deliver), route = std::move(*route)] { deliver(route); });
}

std::vector<Command> commands(NotifyDeps deps) {
  return {
      {.name = "notify",
       .runs = Runs::Inline,
       .grants = {kConsoleGrant},
       .check = Check::ConsoleCaller,
       .args = {{"kind", Arg::Text}, {"text", Arg::Text}, {"route", Arg::OptionalText}},
       .body =
           [deps](const Call& c) {
             auto invalid = [&c] {
               c.respond(platform::IpcAnswer::failure(serialize_error_code(ConsoleErrorCode::Invalid)));
             };
             const std::string kind = c.args.text("kind");
             auto title = notify_title(kind);
             if (!title) return invalid();
             auto text = clean_notify_text(c.args.text("text"));
             if (!text) return invalid();
             // The user is looking at the console: nothing to tell.
             if (auto main = deps.platform.get_window("main")) {
               // An unknown visibility or focus counts as not looking, so the notification is
               // shown.
               if (main->is_visible().value_or(false) && main->is_focused().value_or(false)) {
                 c.respond(platform::IpcAnswer::success(nullptr));
                 return;
               }
             }
             // A refusal by the rate window keeps the key: the same text stays
             // refused for the de-duplication's 600 s.
             if ((deps.dedupe && !deps.dedupe(kind + ":" + *text)) || !process().rate_ok(Clock::now())) {
               c.respond(platform::IpcAnswer::failure(serialize_error_code(ConsoleErrorCode::RateLimited)));
               return;
             }
             auto route = notification_route(c.args.optional_text("route"));
             deps.platform.notifier().show(platform::Notification{
                 std::string(*title), *text, [] { notify_open("notify-activate"); }});
             // Recorded after show, so a click reaches notify_open through the slot with this
             // route.
             set_pending_notification(std::move(route));
             c.respond(platform::IpcAnswer::success(nullptr));
           }},
  };
}

}  // namespace qlm::notify
