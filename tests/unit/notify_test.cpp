// Console notifications: the command's rules, the rate window, the pending
// route and its delivery when the user comes back.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "notify/notify_open.h"
#include "test_support.h"

namespace qlm::notify {
namespace {

using namespace std::chrono_literals;

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(NotifyRules, KindsAreComparedExactly) {
  struct Case {
    const char* kind;
    std::optional<std::string_view> title;
  } cases[] = {
      {"info", "溪石舟"},    {"login", "账号登录"},   {"review", "待审核"}, {"failed", "需要处理"},
      {"failure", "需要处理"}, {"publish", "发布"},    {"waiting", "等你操作"}, {"Info", std::nullopt},
      {"info ", std::nullopt}, {"", std::nullopt},    {"error", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(notify_title(c.kind), c.title) << c.kind;
}

TEST(NotifyRules, TextIsTrimmedStrippedAndCounted) {
  const std::string han = "\xe5\xa5\xbd";  // 好, three bytes
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"  发布成功  ", "发布成功"},
      {repeat(han, 200), repeat(han, 200)},
      {repeat(han, 201), std::nullopt},
      {"   \t\n", std::nullopt},
      {"\x01\x02\x1f\x7f", std::nullopt},
      {" \x01 \x01 ", " "},  // trimmed first, not again after the strip
      {"\x01 word", " word"},
      {"\xe3\x80\x80hi\xe3\x80\x80", "hi"},         // U+3000 is white space
      {"\xc2\xa0hi\xc2\x85", "hi"},                 // so are U+00A0 and U+0085
      {"\xe2\x80\x8bhi", "\xe2\x80\x8bhi"},         // U+200B is not
      {"a\xc2\x80\xc2\x9f" "b", "ab"},              // C1 controls go
      {"a\xc2\xa9\xe2\x80\x85" "b", "a\xc2\xa9\xe2\x80\x85" "b"},  // ©, U+2005: bytes 0x80-0x9F inside stay
      {"line\r\nnext\ttab", "linenexttab"},
      {repeat(han, 199) + "\x01\x01", repeat(han, 199)},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_notify_text(c.in), c.out) << c.in;
  EXPECT_EQ(strip_control_chars(std::string("a\0b", 3)), "ab");
}

TEST(NotifyRules, Routes) {
  EXPECT_EQ(notification_route(std::nullopt), std::nullopt);
  EXPECT_EQ(notification_route(std::string("   ")), std::nullopt);
  EXPECT_EQ(notification_route(std::string("")), std::nullopt);
  EXPECT_EQ(notification_route(std::string(" /tasks/abc?x=1 ")), std::optional<std::string>("/tasks/abc?x=1"));
  EXPECT_EQ(notification_route(std::string("/tasks/")), std::nullopt);
  EXPECT_EQ(notification_route(std::string("https://evil.example/")), std::nullopt);
}

TEST(NotifyRules, RateWindowSixAMinute) {
  const auto t0 = Clock::time_point{} + 1000s;
  std::deque<Clock::time_point> shown;
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(notify_rate_ok(shown, t0 + i * 1s)) << i;
  EXPECT_FALSE(notify_rate_ok(shown, t0 + 59999ms));
  EXPECT_FALSE(notify_rate_ok(shown, t0 + 59999ms));  // a refusal records nothing
  EXPECT_EQ(shown.size(), 6u);
  EXPECT_TRUE(notify_rate_ok(shown, t0 + 60s));  // the first is 60 s old
  EXPECT_FALSE(notify_rate_ok(shown, t0 + 60s));
  EXPECT_TRUE(notify_rate_ok(shown, t0 + 61s));
  // An entry stamped after now is as young as can be.
  std::deque<Clock::time_point> ahead(6, t0 + 10s);
  EXPECT_FALSE(notify_rate_ok(ahead, t0));
  EXPECT_FALSE(notify_rate_ok(ahead, t0 + 69s));
  EXPECT_TRUE(notify_rate_ok(ahead, t0 + 70s));
}

TEST(NotifyRules, PendingRouteIsFreshFor120Seconds) {
  const auto t0 = Clock::time_point{} + 1000s;
  using Taken = std::optional<std::optional<std::string>>;
  PendingNotification slot;
  EXPECT_EQ(slot.take(t0), Taken());  // empty

  slot.set(std::string("/tasks/a"), t0);
  EXPECT_EQ(slot.take(t0 + 119s), Taken(std::string("/tasks/a")));
  EXPECT_EQ(slot.take(t0 + 119s), Taken());  // taken once

  slot.set(std::string("/tasks/a"), t0);
  EXPECT_EQ(slot.take(t0 + 120s), Taken());
  EXPECT_EQ(slot.take(t0), Taken());  // and the slot is empty

  slot.set(std::nullopt, t0);  // a notify without a usable route
  EXPECT_EQ(slot.take(t0 + 1s), Taken(std::optional<std::string>()));

  slot.set(std::string("/tasks/a"), t0);
  slot.set(std::string("/tasks/b"), t0 + 1s);  // the newer replaces the older
  EXPECT_EQ(slot.take(t0 + 2s), Taken(std::string("/tasks/b")));

  slot.set(std::string("/tasks/a"), t0);
  slot.mark_shown(t0 + 1s);  // a status notification after it
  EXPECT_EQ(slot.take(t0 + 2s), Taken());

  slot.set(std::string("/tasks/a"), t0 + 10s);  // stamped later than now
  EXPECT_EQ(slot.take(t0), Taken(std::string("/tasks/a")));
}

// Routes handed on by notify_open, waited for (they come from a thread of
// their own).
class Deliveries {
 public:
  Deliveries() {
    set_route_delivery([this](const std::optional<std::string>& route) {
      std::lock_guard<std::mutex> g(mu_);
      routes_.push_back(route);
      cv_.notify_all();
    });
  }
  ~Deliveries() { set_route_delivery(nullptr); }
  std::vector<std::optional<std::string>> wait_for(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, test::kWaitLimit, [&] { return routes_.size() >= n; });
    return routes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::optional<std::string>> routes_;
};

// The command as the console page calls it. The rate window is the
// process's, so the whole story is told in one test.
TEST(NotifyCommand, FromTheConsoleToTheRoute) {
  AppFixture f;
  Deliveries delivered;
  const std::string console = "https://app.quillmarsh.com/dashboard";
  auto notify = [&](const std::string& kind, const std::string& text,
                    std::optional<std::string> route = std::nullopt, const std::string& url = "") {
    platform::Json args = {{"kind", kind}, {"text", text}};
    if (route) args["route"] = *route;
    auto a = call_page(f.app, "main", url.empty() ? console : url, "notify", args);
    if (!a) return std::string("no answer");
    return a->ok ? std::get<platform::Json>(a->value).dump() : "error " + std::get<platform::Json>(a->value).dump();
  };
  auto shown = [&] { return f.platform.notifier_impl.shown(); };
  using Shown = std::vector<std::pair<std::string, std::string>>;

  EXPECT_EQ(notify("info", "x", std::nullopt, "qlm://localhost/shell.html"), R"(error {"code":"forbidden"})");
  EXPECT_EQ(notify("Info", "x"), R"(error {"code":"invalid"})");
  EXPECT_EQ(notify("info", " \t "), R"(error {"code":"invalid"})");
  EXPECT_EQ(notify("info", repeat("好", 201)), R"(error {"code":"invalid"})");

  // The user is looking at the console: nothing is shown or remembered.
  auto main = f.make_window("main", "shell.html");
  main->state().visible = true;
  main->state().focused = true;
  EXPECT_EQ(notify("info", "A", "/tasks/abc"), "null");
  EXPECT_TRUE(shown().empty());
  // A failure to ask counts as not in front.
  main->state().focused = std::nullopt;
  EXPECT_EQ(notify("info", "A", "/tasks/abc"), "null");
  EXPECT_EQ(shown(), (Shown{{"溪石舟", "A"}}));
  // The key is the poller's too.
  EXPECT_FALSE(f.sys().poller.dedupe("info:A"));
  EXPECT_EQ(notify("info", "A"), R"(error {"code":"rate_limited"})");
  EXPECT_EQ(notify("failed", "X"), "null");
  EXPECT_EQ(notify("failure", "X"), "null");

  // A click on the notification opens its route, once.
  EXPECT_EQ(notify("review", "待审：第 7 条", " /tasks/t7 "), "null");
  EXPECT_TRUE(f.platform.notifier_impl.activate_last());
  EXPECT_EQ(delivered.wait_for(1), (std::vector<std::optional<std::string>>{"/tasks/t7"}));
  // Off the main thread notify_open delivers inline: nothing is left to open.
  auto come_back = [](const char* reason) { std::thread([reason] { notify_open(reason); }).join(); };
  come_back("notify-focus");
  EXPECT_EQ(delivered.wait_for(1).size(), 1u);
  // A route that is refused still lets the return bring the console forward.
  EXPECT_EQ(notify("waiting", "等你操作", "/nowhere"), "null");
  come_back("notify-focus");
  EXPECT_EQ(delivered.wait_for(2), (std::vector<std::optional<std::string>>{"/tasks/t7", std::nullopt}));

  // Another notification of the application: coming back opens nothing.
  EXPECT_EQ(notify("publish", " \x01 \x01 ", "/calendar"), "null");
  EXPECT_EQ(shown().back(), (std::pair<std::string, std::string>{"发布", " "}));
  mark_notification_shown();
  come_back("notify-activate");
  EXPECT_EQ(delivered.wait_for(2).size(), 2u);

  // Six were shown within the minute: the seventh waits.
  EXPECT_EQ(shown().size(), 6u);
  EXPECT_EQ(notify("login", "第七条"), R"(error {"code":"rate_limited"})");
  // Refused by the window, the key stays refused too.
  EXPECT_FALSE(f.sys().poller.dedupe("login:第七条"));
}

}  // namespace
}  // namespace qlm::notify
