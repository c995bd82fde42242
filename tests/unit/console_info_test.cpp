/*
 * Tests for the console-facing commands: the pure helpers that build the local-state summary,
 * clamp the badge count and map a requested route, and the IPC commands desktop_info,
 * open_external, set_badge and open_local. Each IPC test sends a command through call as a given
 * window on a given page, then reads what the fake platform recorded: opened URLs, badge counts,
 * created windows and emitted events. The page URL decides access: the console page is let
 * through, the sign-in page reaches open_local but gets forbidden from the other three, and other
 * pages or window "local" are refused by the permissions.
 */
#include <gtest/gtest.h>

#include "app/permissions.h"
#include "console/info_commands.h"
#include "core/supervisor.h"
#include "test_support.h"
#include "windows/windows.h"

namespace qlm {
namespace {

using platform::Json;

// Default page for call, so a plain call acts as the console on window "main".
const std::string kConsolePage = "https://app.quillmarsh.com/dashboard";
// The app's own sign-in page, which open_local accepts while desktop_info, open_external and
// set_badge answer forbidden.
const std::string kSignInPage = "qlm://localhost/shell.html";

// ready is false whenever the core is not ready or no status exists, even if a status object is
// present. The counters take an array's length or a non-negative integral number, so 4.0 gives 4
// while 2.5 and -1 give 0. paired follows the state string: true for "running" and for "", false
// for "pairing", "revoked" or a non-string state.
TEST(LocalState, FromThePhaseAndTheCachedStatus) {
  // The all-empty answer; its key order matters because results are compared as dumped strings.
  const std::string not_ready =
      R"({"ready":false,"state":null,"state_label":null,"paired":false,"device_name":null,)"
      R"("waiting_for_you":0,"attention":0,"inflight":0})";
  struct Case {
    bool core_ready;
    std::optional<const char*> status;
    std::string expected;
  } cases[] = {
      // Not ready: the phase, or no status polled yet.
      {false, R"({"state":"running"})", not_ready},
      {true, std::nullopt, not_ready},
      {true,
       R"({"state":"running","state_label":"运行中","device":{"name":"书房"},"waiting_for_you":[1,2],)"
       R"("attention":[{}],"inflight":3})",
       R"({"ready":true,"state":"running","state_label":"运行中","paired":true,"device_name":"书房",)"
       R"("waiting_for_you":2,"attention":1,"inflight":3})"},
      {true, R"({"state":"pairing"})",
       R"({"ready":true,"state":"pairing","state_label":null,"paired":false,"device_name":null,)"
       R"("waiting_for_you":0,"attention":0,"inflight":0})"},
      {true, R"({"state":"revoked"})", R"({"ready":true,"state":"revoked","state_label":null,"paired":false,)"
                                       R"("device_name":null,"waiting_for_you":0,"attention":0,"inflight":0})"},
      {true, R"({"state":""})", R"({"ready":true,"state":"","state_label":null,"paired":true,)"
                                R"("device_name":null,"waiting_for_you":0,"attention":0,"inflight":0})"},
      // Every field of the wrong type takes its empty value.
      {true,
       R"({"state":7,"state_label":false,"device":{"name":5},"waiting_for_you":{"a":1},"attention":"x",)"
       R"("inflight":-1})",
       R"({"ready":true,"state":null,"state_label":null,"paired":false,"device_name":null,)"
       R"("waiting_for_you":0,"attention":0,"inflight":0})"},
      {true, R"({"device":"书房","inflight":2.5})",
       R"({"ready":true,"state":null,"state_label":null,"paired":false,"device_name":null,)"
       R"("waiting_for_you":0,"attention":0,"inflight":0})"},
      {true, R"({"inflight":4.0})", R"({"ready":true,"state":null,"state_label":null,"paired":false,)"
                                    R"("device_name":null,"waiting_for_you":0,"attention":0,"inflight":4})"},
      // A status that is no object at all.
      {true, "null", R"({"ready":true,"state":null,"state_label":null,"paired":false,"device_name":null,)"
                     R"("waiting_for_you":0,"attention":0,"inflight":0})"},
  };
  for (const auto& c : cases) {
    std::optional<Json> status;
    // Parsed only when present, so std::nullopt (never polled) stays distinct from the JSON value
    // null tested below.
    if (c.status) status = Json::parse(*c.status);
    SCOPED_TRACE(c.status.value_or("(none)"));
    // Comparing dump() checks both the values and the key order of the answer.
    EXPECT_EQ(console::local_state(c.core_ready, status).dump(), c.expected);
  }
}

// clamp_badge maps any signed count into 0..9999, e.g. 12000 gives 9999 and -3 gives 0; the INT64
// extremes check they clamp rather than wrap.
TEST(Badge, ClampedToWhatTheLauncherShows) {
  const std::pair<int64_t, uint32_t> cases[] = {
      {0, 0}, {1, 1}, {9999, 9999}, {12000, 9999}, {-3, 0}, {INT64_MIN, 0}, {INT64_MAX, 9999}};
  for (auto [count, shown] : cases) EXPECT_EQ(console::clamp_badge(count), shown) << count;
}

class ConsoleInfo : public ::testing::Test {
 protected:
  // gtest builds a fresh fixture per test, so opened URLs, badges and windows start empty each
  // time.
  AppFixture f;

  // An empty result from call_page becomes a default-constructed IpcAnswer, so a test reads fields
  // instead of throwing.
  platform::IpcAnswer call(const std::string& command, Json args = Json::object(),
                           const std::string& window = "main", const std::string& url = kConsolePage) {
    return call_page(f.app, window, url, command, std::move(args)).value_or(platform::IpcAnswer{});
  }
  // Assumes the answer holds a Json; std::get throws bad_variant_access if the variant holds
  // something else.
  static std::string value(const platform::IpcAnswer& a) { return std::get<Json>(a.value).dump(); }
};

TEST_F(ConsoleInfo, DesktopInfoDescribesThisComputerAndTheCore) {
  auto a = call("desktop_info");
  ASSERT_TRUE(a.ok) << value(a);
  const Json info = std::get<Json>(a.value);
  std::vector<std::string> keys;
  // Keys are collected in iteration order, so the answer's key order is itself under test.
  for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"bridge_version", "commands", "features", "app_version", "version", "os",
                                            "os_version", "hostname", "arch", "local"}));
  EXPECT_EQ(info["bridge_version"], 1);
  // Fourteen commands are advertised, with open_local at index 5.
  EXPECT_EQ(info["commands"].size(), 14u);
  EXPECT_EQ(info["commands"][5], "open_local");
  EXPECT_EQ(info["features"].dump(), R"(["notify_open"])");
  EXPECT_EQ(info["app_version"], QLM_PROJECT_VERSION);
  EXPECT_EQ(info["version"], QLM_PROJECT_VERSION);
  const platform::DeviceInfo device = platform::device_info();
  // The expected os is fixed, so this test expects a Linux host.
  EXPECT_EQ(info["os"], "linux");
  EXPECT_EQ(info["os_version"], device.os_version);
  EXPECT_EQ(info["hostname"], device.hostname);
  EXPECT_EQ(info["arch"], device.arch);
  // The core was never started.
  EXPECT_EQ(info["local"]["ready"], false);
}

// open_external answers ok with true or false rather than failing. Plain http, a lookalike host, a
// userinfo part and non-URLs are refused; accepted URLs are normalized, e.g. the host lowercased
// and a space encoded as %20, with query and fragment kept.
TEST_F(ConsoleInfo, OpenExternalOpensOnlyAllowedHttpsUrls) {
  struct Case {
    const char* url;
    bool opened;
    const char* as;
  } cases[] = {
      {"https://www.bilibili.com/video/1?t=2#x", true, "https://www.bilibili.com/video/1?t=2#x"},
      {"https://HELP.QuillMarsh.com/a b", true, "https://help.quillmarsh.com/a%20b"},
      {"http://www.bilibili.com/", false, nullptr},
      {"https://notbilibili.com/", false, nullptr},
      {"https://user@www.bilibili.com/", false, nullptr},
      {"javascript:alert(1)", false, nullptr},
      {"no url at all", false, nullptr},
  };
  for (const auto& c : cases) {
    // Counting before each call checks that exactly one URL, or none, was added.
    const size_t before = f.platform.opened_urls().size();
    auto a = call("open_external", {{"url", c.url}, {"source", "test"}});
    ASSERT_TRUE(a.ok) << c.url;
    EXPECT_EQ(value(a), c.opened ? "true" : "false") << c.url;
    auto opened = f.platform.opened_urls();
    ASSERT_EQ(opened.size(), before + (c.opened ? 1 : 0)) << c.url;
    if (c.opened) {
      EXPECT_EQ(opened.back(), c.as);
    }
  }
}

TEST_F(ConsoleInfo, OpenExternalIsNotThrottled) {
  // More quick calls than the outside-open throttle lets through in a
  // second, or in a minute: each opens.
  std::vector<std::string> expected;
  // Twelve distinct URLs in a tight loop; every one must open and be recorded in order.
  for (int i = 0; i < 12; ++i) {
    const std::string url = "https://www.bilibili.com/video/" + std::to_string(i);
    EXPECT_EQ(value(call("open_external", {{"url", url}})), "true") << i;
    expected.push_back(url);
  }
  EXPECT_EQ(f.platform.opened_urls(), expected);
  // Those calls left the navigation guards' throttle alone: it still lets
  // their outside open through.
  windows::on_outside_navigation(f.windows(), "https://example.org/guard");
  expected.push_back("https://example.org/guard");
  EXPECT_EQ(f.platform.opened_urls(), expected);
  // Nor does the guards' spent throttle hold the console back (two opens
  // recorded in the future, so their second has surely not passed).
  const auto later = console::ExternalOpens::Clock::now() + std::chrono::hours(1);
  // Asserting both records were accepted makes sure the guards' throttle really is spent before
  // the console call.
  ASSERT_TRUE(f.windows().external_opens.allow(later));
  ASSERT_TRUE(f.windows().external_opens.allow(later));
  EXPECT_EQ(value(call("open_external", {{"url", "https://www.bilibili.com/after"}})), "true");
  EXPECT_EQ(f.platform.opened_urls().back(), "https://www.bilibili.com/after");
}

// set_badge answers null whether or not anything is shown; before window "main" exists nothing is
// recorded.
TEST_F(ConsoleInfo, SetBadgeClampsAndNeedsWindowMain) {
  EXPECT_EQ(value(call("set_badge", {{"count", 3}})), "null");
  EXPECT_TRUE(f.platform.badge_counts().empty()) << "no window main yet";
  f.make_window("main", "shell.html");
  for (int64_t count : {int64_t{12000}, int64_t{-3}, int64_t{0}, int64_t{42}}) {
    auto a = call("set_badge", {{"count", count}});
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(value(a), "null");
  }
  // The four calls clamp to 9999, 0, 0 and 42 and are recorded in call order.
  EXPECT_EQ(f.platform.badge_counts(), (std::vector<uint32_t>{9999, 0, 0, 42}));
  // Not an integer: the framework's argument check, before the body.
  EXPECT_FALSE(call("set_badge", {{"count", 2.5}}).ok);
  EXPECT_FALSE(call("set_badge", {{"count", "3"}}).ok);
  // Still four, so the rejected calls recorded no badge.
  EXPECT_EQ(f.platform.badge_counts().size(), 4u);
}

TEST_F(ConsoleInfo, OnlyTheConsoleMayCall) {
  f.make_window("main", "shell.html");
  for (const char* command : {"desktop_info", "open_external", "set_badge"}) {
    SCOPED_TRACE(command);
    // Both url and count are supplied so every command has valid arguments and any refusal comes
    // from the caller checks.
    const Json args = {{"url", "https://www.bilibili.com/"}, {"count", 5}};
    // The sign-in page: granted, then refused by the console check.
    auto own = call(command, args, "main", kSignInPage);
    EXPECT_FALSE(own.ok);
    EXPECT_EQ(value(own), R"({"code":"forbidden"})");
    // Window "local", and window "main" on anyone else's page: refused by
    // the permissions.
    for (auto [window, url] : {std::pair<std::string, std::string>{"local", "qlm://localhost/index.html"},
                               {"main", "https://www.bilibili.com/"}}) {
      auto a = call(command, args, window, url);
      EXPECT_FALSE(a.ok);
      // The refusal payload must equal Permissions::refusal for that command.
      EXPECT_EQ(value(a), Json(Permissions::refusal(command)).dump());
    }
  }
  // No refused call had a side effect.
  EXPECT_TRUE(f.platform.opened_urls().empty());
  EXPECT_TRUE(f.platform.badge_counts().empty());
}

// local_route_for trims leading, trailing and repeated slashes to one leading slash and keeps only
// known lowercase routes or accounts/ plus one id of letters, digits, '-' and '_' up to 64
// characters. Anything else, e.g. 65 characters, a dot, a query or a second segment, falls back to
// "/".
TEST(LocalRoute, MappedOrHome) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "/"},
      {"", "/"},
      {"/", "/"},
      {"///", "/"},
      {"home", "/home"},
      {"/jobs", "/jobs"},
      {"logs/", "/logs"},
      {"//accounts//", "/accounts"},
      {"/settings/", "/settings"},
      {"accounts/abc-123", "/accounts/abc-123"},
      {"/accounts/A_b-9/", "/accounts/A_b-9"},
      {"accounts/" + std::string(64, 'x'), "/accounts/" + std::string(64, 'x')},
      {"accounts/" + std::string(65, 'x'), "/"},
      {"accounts/ab.c", "/"},
      {"accounts/a/b", "/"},
      {"settings/usage", "/"},
      {"tasks", "/"},
      {"Jobs", "/"},
      {"jobs?x=1", "/"},
      {"jobs#x", "/"},
      {"账户", "/"},
  };
  for (const auto& [route, expected] : cases) EXPECT_EQ(windows::local_route_for(route), expected) << route.value_or("(none)");
}

class OpenLocal : public ConsoleInfo {
 protected:
  // Window "main" exists from the start, so open_local has a parent app state to work with.
  OpenLocal() { f.make_window("main", "shell.html"); }
  // Window "local" counts as built once the fake platform holds a window of that name.
  bool local_built() { return f.platform.fake_window("local") != nullptr; }
};

TEST_F(OpenLocal, FromTheSignInPageAndTheConsole) {
  auto a = call("open_local", {{"route", "/"}}, "main", kSignInPage);
  ASSERT_TRUE(a.ok) << value(a);
  EXPECT_EQ(value(a), "null");
  ASSERT_TRUE(local_built());
  EXPECT_EQ(f.windows().local_route.get(), std::optional<std::string>("/"));

  const std::pair<Json, std::string> routes[] = {
      {"accounts/abc-123", "/accounts/abc-123"}, {"/settings/", "/settings"}, {"tasks", "/"},
      {nullptr, "/"}, {"accounts/" + std::string(65, 'a'), "/"},
  };
  for (const auto& [route, stored] : routes) {
    // A null route sends no route key at all, which must store "/".
    auto r = call("open_local", route.is_null() ? Json::object() : Json{{"route", route}});
    EXPECT_EQ(value(r), "null") << route;
    EXPECT_EQ(f.windows().local_route.get(), std::optional<std::string>(stored)) << route;
    // Each call also emits an event carrying the stored route, so a window already open can
    // navigate.
    EXPECT_EQ(f.platform.emitted().back().payload, stored);
  }
  // Two configs means main plus one local window; later calls reuse it.
  EXPECT_EQ(f.platform.created_configs().size(), 2u) << "window local is built once";
}

TEST_F(OpenLocal, RefusedCallersOpenNothing) {
  // A route of another type: the framework's argument check.
  auto typed = call("open_local", {{"route", 5}});
  EXPECT_FALSE(typed.ok);
  // Window "main" on a page that is neither the console nor its own, and
  // window "local": the permissions refuse them.
  for (auto [window, url] : {std::pair<std::string, std::string>{"main", "https://www.bilibili.com/"},
                             {"main", "about:blank"}, {"local", "qlm://localhost/index.html"}}) {
    auto a = call("open_local", {{"route", "/logs"}}, window, url);
    EXPECT_FALSE(a.ok) << window << " " << url;
  }
  // No refused caller built the window or stored a route.
  EXPECT_FALSE(local_built());
  EXPECT_EQ(f.windows().local_route.get(), std::nullopt);
}

// A failed window creation still answers null and keeps the route. Once the app is cancelled for
// good, open_local answers unavailable and builds nothing even with creation working again.
TEST_F(OpenLocal, AFailingWindowStillAnswersNullButQuittingAbandonsIt) {
  f.platform.fail_window_creation = true;
  EXPECT_EQ(value(call("open_local", {{"route", "logs"}})), "null");
  EXPECT_EQ(f.windows().local_route.get(), std::optional<std::string>("/logs"));
  f.platform.fail_window_creation = false;
  f.app.cancel.cancel_for_good();
  auto a = call("open_local", {{"route", "jobs"}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(value(a), R"({"code":"unavailable"})");
  EXPECT_FALSE(local_built());
}

}  // namespace
}  // namespace qlm
