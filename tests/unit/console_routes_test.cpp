// The console's route check, console URLs, the outside allow-list, the
// external-open throttle and the scripts put into the console page.
#include <gtest/gtest.h>

#include <chrono>

#include "console/allow_list.h"
#include "console/external_opens.h"
#include "console/routes.h"
#include "console/scripts.h"

namespace qlm::console {
namespace {

TEST(ConsoleRoutes, SanitizeRoute) {
  const std::string id64(64, 'a');
  const std::string query256 = "q=" + std::string(254, '%');
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"/dashboard", "/dashboard"},
      {"/tasks/abc_1-2?x=1&y=%20", "/tasks/abc_1-2?x=1&y=%20"},
      {"/tasks?", "/tasks"},
      {"/tasks/", std::nullopt},
      {"/settings/logs", "/settings/logs"},
      {"/settings/sensitive-words", "/settings/sensitive-words"},
      {"/settings/other", std::nullopt},
      {"/contents/new", "/contents/new"},
      {"/contents/Post_7", "/contents/Post_7"},
      {"tasks", std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
      {"//tasks", std::nullopt},
      {"/tasks//x", std::nullopt},
      {"/tasks/a/b", std::nullopt},
      {"/Dashboard", std::nullopt},
      {"/review/x", std::nullopt},
      {"/calendar", "/calendar"},
      {"/tasks/" + id64, "/tasks/" + id64},
      {"/tasks/" + id64 + "a", std::nullopt},
      {"/tasks/a.b", std::nullopt},
      {"/tasks/" + std::string("\xe4\xbb\xbb"), std::nullopt},
      {"/tasks?" + query256, "/tasks?" + query256},
      {"/tasks?" + query256 + "x", std::nullopt},
      {"/tasks?a+b", std::nullopt},
      {"/tasks?a/b", std::nullopt},
      {"/tasks?a#b", std::nullopt},
      {"/tasks?a b", std::nullopt},
      {"/tasks?\xc3\xa9", std::nullopt},
      {"/tasks?a?b", std::nullopt},
      {"/dashboard#x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_route(c.in), c.out) << c.in;
  EXPECT_EQ(query256.size(), 256u);
}

TEST(ConsoleRoutes, ConsoleUrlNeverLeavesTheConsole) {
  const Url base = *Url::parse("https://app.quillmarsh.com/");
  struct Case {
    const char* route;
    const char* url;
  } cases[] = {
      {"/tasks", "https://app.quillmarsh.com/tasks"},
      {"//tasks", "https://app.quillmarsh.com/tasks"},
      {"/tasks/abc?x=1&y=2", "https://app.quillmarsh.com/tasks/abc?x=1&y=2"},
      {"", "https://app.quillmarsh.com/"},
      // Stored text that would otherwise become a foreign or script URL.
      {"/javascript:alert(1)", "https://app.quillmarsh.com/"},
      {"/http:evil.example", "https://app.quillmarsh.com/"},
      {"/https://evil.example/x", "https://app.quillmarsh.com/"},
      {"/\\\\evil.example/x", "https://app.quillmarsh.com/"},
      {"/\\/evil.example", "https://app.quillmarsh.com/"},
      {"/data:text/html,x", "https://app.quillmarsh.com/"},
  };
  for (const auto& c : cases) EXPECT_EQ(console_url(base, c.route).str(), c.url) << c.route;
  const Url with_port = *Url::parse("https://127.0.0.1:8443/");
  EXPECT_EQ(console_url(with_port, "/dashboard").str(), "https://127.0.0.1:8443/dashboard");
}

TEST(AllowList, OutsideHttpsAddresses) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://quillmarsh.com/", true},
      {"https://www.quillmarsh.com/help?x=1", true},
      {"https://www.bilibili.com/video/BV1", true},
      {"https://b23.tv/abc", true},
      {"https://mp.weixin.qq.com/s/x", true},  // under qq.com
      {"https://WWW.Douyin.COM/", true},         // host letters of any case
      {"https://youtu.be/x", true},
      {"https://notbilibili.com/", false},  // ends with the letters, not the name
      {"https://bilibili.com.evil.example/", false},
      {"https://evilquillmarsh.com/", false},
      {"http://www.bilibili.com/", false},  // http, even for a listed host
      {"https://user@www.bilibili.com/", false},
      {"https://user:pw@www.bilibili.com/", false},
      {"https://:pw@www.bilibili.com/", false},
      {"https://@www.bilibili.com/", true},  // an empty user name is no user name
      {"https://example.org/", false},
      {"mailto:help@quillmarsh.com", false},
      {"https://127.0.0.1/", false},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(is_allowed_https_url(*url, "quillmarsh.com"), c.allowed) << c.url;
  }
  // Every platform domain matches itself and its subdomains, and nothing
  // else stands in the list: lower case, no leading dot.
  for (std::string_view d : kPlatformDomains) {
    EXPECT_TRUE(is_allowed_https_url(*Url::parse("https://" + std::string(d) + "/"), "")) << d;
    EXPECT_TRUE(is_allowed_https_url(*Url::parse("https://m." + std::string(d) + "/"), "")) << d;
    EXPECT_NE(d.front(), '.') << d;
  }
  EXPECT_FALSE(is_allowed_https_url(*Url::parse("https://www.quillmarsh.com/"), ""));
}

TEST(ExternalOpens, TwoASecondTenAMinute) {
  using namespace std::chrono_literals;
  const auto t0 = ExternalOpens::Clock::time_point{} + 1000s;
  {
    ExternalOpens opens;
    EXPECT_TRUE(opens.allow(t0));
    EXPECT_TRUE(opens.allow(t0 + 999ms));
    EXPECT_FALSE(opens.allow(t0 + 999ms));  // a third within one second
    EXPECT_TRUE(opens.allow(t0 + 1000ms));  // the first is a second old
  }
  {
    // Eleven spread over 59 s: the eleventh is dropped; once the oldest is 60 s
    // old, opens go out again.
    ExternalOpens opens;
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(opens.allow(t0 + i * 5900ms)) << i;
    EXPECT_FALSE(opens.allow(t0 + 59s));
    EXPECT_FALSE(opens.allow(t0 + 59999ms));
    EXPECT_TRUE(opens.allow(t0 + 60s));
    EXPECT_FALSE(opens.allow(t0 + 60s + 1ms));  // the second-oldest is still young
  }
  {
    // A refusal records nothing; a time later than now counts as recent.
    ExternalOpens opens;
    EXPECT_TRUE(opens.allow(t0 + 10s));
    EXPECT_TRUE(opens.allow(t0));
    EXPECT_FALSE(opens.allow(t0 + 500ms));  // the open "at 10 s" and the one at 0
    EXPECT_TRUE(opens.allow(t0 + 2s));
    EXPECT_FALSE(opens.allow(t0 + 2500ms));  // the open "at 10 s" and the one at 2 s
  }
}

TEST(ConsoleScripts, OriginAndRouteAreFilledInAsJson) {
  const std::string watchdog = console_watchdog_script("https://127.0.0.1:8443");
  EXPECT_NE(watchdog.find("var CONSOLE_ORIGIN = \"https://127.0.0.1:8443\";"), std::string::npos);
  EXPECT_EQ(watchdog.find("__CONSOLE_ORIGIN__"), std::string::npos);
  EXPECT_NE(watchdog.find("qlm-shell-reload-at"), std::string::npos);
  EXPECT_NE(watchdog.find("__qlmWatchdog"), std::string::npos);
  // Text that is not UTF-8 cannot be written as JSON: the empty origin,
  // which no page has.
  EXPECT_NE(console_watchdog_script("https://\xff").find("var CONSOLE_ORIGIN = \"\";"), std::string::npos);

  const std::string open = notification_open_script(std::string("/tasks/abc?x=1"));
  EXPECT_NE(open.find("(\"quillmarsh:notification-open\", \"/tasks/abc?x=1\")"), std::string::npos);
  EXPECT_NE(notification_open_script(std::nullopt).find("(\"quillmarsh:notification-open\", null)"),
            std::string::npos);
  // A quote or a line separator cannot end the string early.
  const std::string odd = notification_open_script(std::string("/a\"b\xe2\x80\xa8"));
  EXPECT_NE(odd.find("\"/a\\\"b\\u2028\""), std::string::npos);
}

}  // namespace
}  // namespace qlm::console
