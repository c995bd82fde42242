// Links of the application's scheme: what each form asks for, how a later
// launch's list is read, and where the application sends them.
#include <pthread.h>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "app/entry_points.h"
#include "app/setup.h"
#include "links/deep_links.h"
#include "base/thread.h"
#include "core_test_support.h"
#include "test_support.h"

namespace qlm {
namespace {

using namespace std::chrono_literals;

std::string describe(const auth::AuthCallback& cb) {
  // An error shows only its state; a code callback shows its state and then its code, as in "code
  // abc xyz".
  if (cb.kind == auth::AuthCallback::Kind::Error) return "error " + cb.state;
  return "code " + cb.state + " " + cb.code;
}

std::string describe(const std::optional<links::DeepLink>& link) {
  // An empty string means no link was read. Otherwise the variant's alternative picks the prefix,
  // and ShowLocal is the case left over for std::get.
  if (!link) return "";
  if (auto* cb = std::get_if<auth::AuthCallback>(&*link)) return describe(*cb);
  if (auto* open = std::get_if<links::OpenConsole>(&*link)) return "open " + open->route;
  return "local " + std::get<links::ShowLocal>(*link).route;
}

TEST(DeepLinkForms, WhatEachLinkAsksFor) {
  // Exactly 512 characters is accepted for both state and code, and one more rejects the link.
  // Likewise, 64 characters is an accepted account id and 65 is not.
  const std::string s512(512, 'a');
  const std::string id64(64, 'x');
  const struct {
    std::string link;
    std::string wanted;
  } cases[] = {
      // Sign-in callbacks.
      {"quillmarsh://auth/callback?state=abc&code=xyz", "code abc xyz"},
      {"quillmarsh://auth/callback/?state=abc&code=xyz", "code abc xyz"},
      {"quillmarsh://auth/callback//?code=xyz&state=abc#top", "code abc xyz"},
      {"QuillMarsh://auth/callback?state=abc&code=xyz", "code abc xyz"},
      {"quillmarsh://auth/callback?state=A-z_0.9~&code=%7E%41", "code A-z_0.9~ ~A"},
      {"quillmarsh://auth/callback?state=abc&error=access_denied&code=xyz", "error abc"},
      {"quillmarsh://auth/callback?state=abc&error=&code=xyz", "error abc"},
      {"quillmarsh://auth/callback?error&state=abc", "error abc"},
      {"quillmarsh://auth/callback?state=abc&error=%ZZ", "error abc"},
      {"quillmarsh://auth/callback?&&state=a&state=b&code=c&code=d", "code a c"},
      {"quillmarsh://auth/callback?st%61te=abc&code=xyz", "code abc xyz"},
      {"quillmarsh://auth/callback?state=" + s512 + "&code=" + s512, "code " + s512 + " " + s512},
      {"quillmarsh://auth/callback?state=" + s512 + "a&code=xyz", ""},
      {"quillmarsh://auth/callback?state=abc&code=" + s512 + "a", ""},
      {"quillmarsh://auth/callback?state=a+b&code=xyz", ""},
      {"quillmarsh://auth/callback?state=a%20b&code=xyz", ""},
      {"quillmarsh://auth/callback?state=a b&code=xyz", ""},
      {"quillmarsh://auth/callback?state=a%2Fb&code=xyz", ""},
      {"quillmarsh://auth/callback?state=&code=xyz", ""},
      {"quillmarsh://auth/callback?code=xyz", ""},
      {"quillmarsh://auth/callback?error=x", ""},
      {"quillmarsh://auth/callback?state=abc", ""},
      {"quillmarsh://auth/callback?state=abc&code=", ""},
      {"quillmarsh://auth/callback?state=abc&code=x%FFy", ""},
      {"quillmarsh://auth/callback", ""},
      {"quillmarsh://AUTH/callback?state=abc&code=xyz", ""},
      {"quillmarsh://auth/Callback?state=abc&code=xyz", ""},
      {"quillmarsh://auth/callback/x?state=abc&code=xyz", ""},
      {"quillmarsh://auth?state=abc&code=xyz", ""},
      {"quillmarsh:auth/callback?state=abc&code=xyz", ""},
      {"quillmarsh:///callback?state=abc&code=xyz", ""},
      {"quillmarshx://auth/callback?state=abc&code=xyz", ""},
      {"https://auth/callback?state=abc&code=xyz", ""},
      // Console routes.
      {"quillmarsh://open?path=%2Fcontents%2Fnew", "open /contents/new"},
      {"quillmarsh://open/?path=/dashboard", "open /dashboard"},
      {"quillmarsh://open?x=1&path=%2Ftasks%2Fabc&path=%2Fdashboard", "open /tasks/abc"},
      {"quillmarsh://open?path=%2Ftasks%2Fabc%3Ftab%3Dlogs", "open /tasks/abc?tab=logs"},
      {"quillmarsh://open?path=%2Fsettings%2Flogs%3F", "open /settings/logs"},
      {"quillmarsh://open?path=%2Fadmin", ""},
      {"quillmarsh://open?path=https%3A%2F%2Fevil.example%2F", ""},
      {"quillmarsh://open?path=%2F%2Fevil.example%2Fdashboard", ""},
      {"quillmarsh://open?path=%2Fdashboard%3Fq%3D%3Cscript%3E", ""},
      {"quillmarsh://open?path=", ""},
      {"quillmarsh://open/x?path=%2Fcontents%2Fnew", ""},
      {"quillmarsh://open?route=%2Fdashboard", ""},
      {"quillmarsh://open", ""},
      {"quillmarsh://OPEN?path=%2Fdashboard", ""},
      // Accounts in window "local".
      {"quillmarsh://accounts/abc_DEF-1/", "local /accounts/abc_DEF-1"},
      {"quillmarsh://accounts//abc//", "local /accounts/abc"},
      {"quillmarsh://accounts/" + id64 + "?focus=1", "local /accounts/" + id64},
      {"quillmarsh://accounts/" + id64 + "x", ""},
      {"quillmarsh://accounts/a/b", ""},
      {"quillmarsh://accounts/a%62c", ""},
      {"quillmarsh://accounts/a.b", ""},
      {"quillmarsh://accounts/", ""},
      {"quillmarsh://Accounts/abc", ""},
      // Anything else.
      {"quillmarsh://other/x", ""},
      {"quillmarsh://accounts/" + std::string(links::kMaxLinkBytes, 'a'), ""},
      {"not a link", ""},
      {"", ""},
  };
  // An empty wanted string means read_deep_link returns no link. Per the cases, the scheme ignores
  // case while host and path do not; extra slashes are tolerated; the first of a repeated
  // parameter wins; and any error parameter makes the link an error callback. Streaming the link
  // names the failing row.
  for (const auto& c : cases) EXPECT_EQ(describe(links::read_deep_link(c.link)), c.wanted) << c.link;
}

// What the targets were handed, in order, with the thread that handed it.
struct Delivered {
  // The mutex guards both vectors, because the targets may be called on a thread other than the
  // test's.
  std::mutex mu;
  std::vector<std::string> items;
  std::vector<std::string> threads;

  links::DeepLinkTargets targets() {
    // All three targets share this lambda, which records each item together with the calling
    // thread's name.
    auto note = [this](std::string item) {
      // Sixteen bytes is the pthread name limit, including the terminator.
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::lock_guard<std::mutex> g(mu);
      items.push_back(std::move(item));
      threads.push_back(name);
    };
    links::DeepLinkTargets t;
    t.deliver_auth_callback = [note](auth::AuthCallback cb) { note(describe(cb)); };
    t.navigate_console = [note](const std::string& route) { note("open " + route); };
    t.show_local = [note](const std::string& route) { note("local " + route); };
    return t;
  }
  std::vector<std::string> got() {
    std::lock_guard<std::mutex> g(mu);
    return items;
  }
};

TEST(DeepLinkEvents, APayloadIsAnArrayOfUrlsOrIgnoredWhole) {
  set_main_thread_id();  // the test runner's thread is the main thread
  std::string many = "[";
  // i runs from 0 to kMaxLinks inclusive, giving kMaxLinks + 1 entries, one over the limit; with a
  // limit of 2, for instance, it would hold three.
  for (size_t i = 0; i <= links::kMaxLinks; ++i) many += std::string(i ? "," : "") + "\"quillmarsh://accounts/a\"";
  many += "]";
  const struct {
    std::string payload;
    std::vector<std::string> wanted;
  } cases[] = {
      {R"(["quillmarsh://auth/callback?state=s&code=c","quillmarsh://accounts/a1"])", {"code s c", "local /accounts/a1"}},
      {" \n[\"QUILLMARSH://accounts/a1\"]\t\n", {"local /accounts/a1"}},
      {R"(["quillmarsh://accounts/a1","https://example.com/","quillmarsh://AUTH/callback"])", {"local /accounts/a1"}},
      {R"(["quillmarsh://accounts/a1","not a url"])", {}},
      {R"(["quillmarsh://accounts/a1","quillmarsh://[bad"])", {}},
      {R"(["quillmarsh://accounts/a1",5])", {}},
      {R"(["quillmarsh://accounts/a1"] x)", {}},
      {R"(["quillmarsh://accounts/a1"][])", {}},
      {R"({"url":"quillmarsh://accounts/a1"})", {}},
      {R"("quillmarsh://accounts/a1")", {}},
      {R"([["quillmarsh://accounts/a1"]])", {}},
      {"[\"quillmarsh://accounts/a1\"", {}},
      {"[]", {}},
      {"", {}},
      {many, {}},
  };
  // As the cases show, a payload delivers links only when it is exactly one JSON array of strings
  // that all parse as URLs. Links of another scheme or an unknown form inside such an array are
  // simply skipped, and a fresh Delivered per case keeps items from carrying over.
  for (const auto& c : cases) {
    Delivered d;
    // Off the main thread the links are handled inline, before the call returns.
    std::thread([&] { links::on_deep_link_event(d.targets(), c.payload); }).join();
    EXPECT_EQ(d.got(), c.wanted) << c.payload;
  }
}

TEST(DeepLinkEvents, OnTheMainThreadOneDeepLinkThreadTakesTheListInOrder) {
  set_main_thread_id();
  Delivered d;
  // On the main thread the list is handed to a thread named "deep-link", so the test waits for all
  // three items, then checks their order and that one such thread delivered each.
  links::on_deep_link_event(d.targets(),
                            R"(["quillmarsh://accounts/a1","quillmarsh://open?path=%2Fdashboard","quillmarsh://accounts/a2"])");
  ASSERT_TRUE(test::wait_until([&] { return d.got().size() == 3; }));
  EXPECT_EQ(d.got(), (std::vector<std::string>{"local /accounts/a1", "open /dashboard", "local /accounts/a2"}));
  std::lock_guard<std::mutex> g(d.mu);
  EXPECT_EQ(d.threads, std::vector<std::string>(3, "deep-link"));
}

// The application's wiring on the fake platform.
class AppDeepLinks : public ::testing::Test {
 protected:
  // Each test runs with the core address set to port 9 on loopback and with no core token.
  ScopedEnv core_url{"QLM_CORE_URL", std::string("http://127.0.0.1:9")};
  ScopedEnv core_token{"QLM_CORE_TOKEN", std::nullopt};
  // Declared before f, so it exists when f's configuration takes its base URL and is destroyed
  // after f.
  test::AnsweringConsole console;
  AppFixture f{false, console.adjust()};

  // True only when window "local" exists, its route is exactly route, and it has been focused at
  // least once.
  bool local_shown_at(const std::string& route) {
    auto local = f.platform.fake_window("local");
    if (!local || f.windows().local_route.get() != std::optional<std::string>(route)) return false;
    auto calls = local->calls();
    return std::find(calls.begin(), calls.end(), "focus") != calls.end();
  }
};

TEST_F(AppDeepLinks, SetupRegistersTheSchemeAndHandsOnTheLaunchLinks) {
  f.app.launch_args = {"--hidden", "quillmarsh://accounts/acc-1"};
  // The captured output is read and discarded at the end, so setup's log lines stay out of the
  // test output.
  testing::internal::CaptureStderr();
  ASSERT_EQ(setup_app(f.app, true), "");
  // The link given after --hidden still brings window local forward at its account. The scheme
  // registration is polled for rather than checked right away.
  EXPECT_TRUE(test::wait_until([&] { return local_shown_at("/accounts/acc-1"); }));
  EXPECT_TRUE(test::wait_until([&] { return !f.platform.url_schemes_impl.registered().empty(); }));
  EXPECT_EQ(f.platform.url_schemes_impl.registered(), std::vector<std::vector<std::string>>{{"quillmarsh"}});
  testing::internal::GetCapturedStderr();
}

TEST_F(AppDeepLinks, ARegistrationTheDesktopRefusesIsLogged) {
  // The fake registration fails with this message, which the test expects to see inside the logged
  // line.
  f.platform.url_schemes_impl.error = "写不了 /x: Permission denied";
  testing::internal::CaptureStderr();
  ASSERT_EQ(setup_app(f.app, true), "");
  EXPECT_TRUE(test::wait_until([&] { return !f.platform.url_schemes_impl.registered().empty(); }));
  std::string log;
  // GetCapturedStderr ends the capture, so each poll adds what was captured to log and starts a
  // new capture if the line is still missing. The collected log is printed on failure.
  EXPECT_TRUE(test::wait_until([&] {
    log += testing::internal::GetCapturedStderr();
    if (log.find("[shell] 没能登记本程序的链接：写不了 /x: Permission denied\n") != std::string::npos) return true;
    testing::internal::CaptureStderr();
    return false;
  })) << log;
}

TEST_F(AppDeepLinks, ALaterLaunchWithLinksHandsOnOnlyItsLinks) {
  testing::internal::CaptureStderr();
  ASSERT_EQ(setup_app(f.app, true), "");
  auto main = f.platform.fake_window("main");
  ASSERT_TRUE(main);
  main->clear_calls();
  // Off the main thread the launch is handled inline, before the call returns.
  auto later_launch = [&](std::vector<std::string> args) { std::thread([&] { on_second_instance(f.app, args); }).join(); };

  // A callback nobody waits for: one line without the code, and no window
  // comes forward.
  later_launch({"--hidden", "quillmarsh://auth/callback?state=s1&code=secret-code-1"});
  const std::string log = testing::internal::GetCapturedStderr();
  const std::string line = "[auth] 没有进行中的登录，忽略回调\n";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  // The first and last positions being equal means the line appears exactly once.
  EXPECT_EQ(log.find(line), log.rfind(line));
  // The code itself must not reach the log.
  EXPECT_EQ(log.find("secret-code-1"), std::string::npos);
  EXPECT_TRUE(main->calls().empty());
  EXPECT_FALSE(f.platform.fake_window("local"));

  later_launch({"quillmarsh://accounts/acc-2"});
  EXPECT_TRUE(local_shown_at("/accounts/acc-2"));
  EXPECT_TRUE(main->calls().empty());

  // Without links it is the application the user asked for: window main, or
  // window local while the console monitor has fallen back to it.
  auto local = f.platform.fake_window("local");
  ASSERT_TRUE(local);
  // Calls are cleared so that only those caused by the next launch count.
  local->clear_calls();
  later_launch({"--hidden"});
  // Any call on either window is enough, since which one comes forward depends on the console
  // monitor.
  EXPECT_TRUE(test::wait_until([&] { return !main->calls().empty() || !local->calls().empty(); }));
}

}  // namespace
}  // namespace qlm
