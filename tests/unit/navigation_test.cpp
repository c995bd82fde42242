// Window "main"'s guards on the fake platform (which reports navigations as
// the engine does: the hook's verdict, and the outside hook for the top
// document only), opening console routes and notification routes.
#include <gtest/gtest.h>

#include <thread>

#include "console/scripts.h"
#include "test_support.h"
#include "windows/main_window.h"
#include "windows/windows.h"

namespace qlm::windows {
namespace {

using V = platform::NavigationVerdict;

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(create_main_window(f.windows()), "");
    main = f.platform.fake_window("main");
  }

  // Runs `fn` as another thread would (inline, since it is not the main one).
  template <typename F>
  void off_main(F fn) {
    std::thread(fn).join();
  }

  AppFixture f;
  std::shared_ptr<platform::FakeWindow> main;
};

TEST_F(MainWindowTest, BuiltWithTheConsoleOriginAndTheWatchdog) {
  const auto& config = main->config();
  EXPECT_EQ(config.web_origin, "https://app.quillmarsh.com");
  ASSERT_EQ(config.init_scripts.size(), 1u);
  EXPECT_EQ(config.init_scripts[0], console::console_watchdog_script("https://app.quillmarsh.com"));
  EXPECT_TRUE(config.hooks.on_navigation && config.hooks.on_outside_navigation && config.hooks.on_new_window &&
              config.hooks.on_page_load);
}

TEST_F(MainWindowTest, NavigationMatrix) {
  struct Case {
    const char* url;
    bool shell_page_allowed;
    bool top;
    V verdict;
    bool opened;
    const char* logged;  // the scheme in the log line, or nothing logged
  } cases[] = {
      {"https://app.quillmarsh.com/tasks/1", false, true, V::Allow, false, nullptr},
      {"https://app.quillmarsh.com:443/login", false, true, V::Allow, false, nullptr},
      {"https://app.quillmarsh.com/x", false, false, V::Allow, false, nullptr},
      {"qlm://localhost/shell.html", true, true, V::Allow, false, nullptr},
      {"qlm://localhost/shell.html", false, true, V::Refuse, false, "qlm"},
      {"qlm://localhost/index.html", false, false, V::Refuse, false, "qlm"},
      {"blob:https://app.quillmarsh.com/4f1c", false, true, V::Allow, false, nullptr},
      {"blob:https://evil.example/4f1c", false, true, V::Refuse, false, "blob"},
      {"blob:null/4f1c", false, true, V::Refuse, false, "blob"},
      {"about:blank", false, false, V::Allow, false, nullptr},
      {"about:srcdoc", false, false, V::Allow, false, nullptr},
      {"about:config", false, true, V::Refuse, false, "about"},
      {"https://www.bilibili.com/video/1", false, true, V::RefuseAsOutside, true, nullptr},
      {"http://app.quillmarsh.com/", false, true, V::RefuseAsOutside, true, nullptr},
      {"https://example.org/in-frame", false, false, V::RefuseAsOutside, false, nullptr},
      {"mailto:frame@quillmarsh.com", false, false, V::RefuseAsOutside, false, nullptr},
      {"file:///etc/hostname", false, true, V::Refuse, false, "file"},
      {"javascript:alert(1)", false, true, V::Refuse, false, "javascript"},
      {"data:text/html,x", false, true, V::Refuse, false, "data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    f.windows().shell_page_allowed = c.shell_page_allowed;
    const size_t opened_before = f.platform.opened_urls().size();
    testing::internal::CaptureStderr();
    EXPECT_EQ(main->page_navigates(c.url, c.top), c.verdict);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(f.platform.opened_urls().size(), opened_before + (c.opened ? 1 : 0));
    EXPECT_EQ(log, c.logged ? "[shell] 拦下了一次跳转：" + std::string(c.logged) + "\n" : "");
  }
  // (Two opens in the table: the throttle lets both through.)
}

TEST_F(MainWindowTest, OutsideOpensShareOneThrottle) {
  // What opens is the parsed address, written again.
  EXPECT_EQ(main->page_navigates("HTTPS://WWW.Bilibili.com:443/a/../b"), V::RefuseAsOutside);
  show_local(f.windows(), std::nullopt);
  EXPECT_EQ(f.platform.fake_window("local")->page_navigates("https://example.org/2"), V::RefuseAsOutside);
  EXPECT_EQ(main->page_navigates("mailto:a@b.c"), V::RefuseAsOutside);
  EXPECT_EQ(f.platform.opened_urls(),
            (std::vector<std::string>{"https://www.bilibili.com/b", "https://example.org/2"}));
}

TEST_F(MainWindowTest, NewWindows) {
  auto& hooks = main->config().hooks;
  // A console page loads in window "main" once the engine has refused the
  // new window.
  hooks.on_new_window("https://app.quillmarsh.com/tasks/demo-3");
  EXPECT_TRUE(main->calls().empty());
  f.platform.pump();
  EXPECT_EQ(main->calls(), (std::vector<std::string>{"navigate https://app.quillmarsh.com/tasks/demo-3"}));
  hooks.on_new_window("https://www.quillmarsh.com/blank");
  hooks.on_new_window("file:///etc/hostname");
  hooks.on_new_window("javascript:1");
  hooks.on_new_window("mailto:a@b.c");
  hooks.on_new_window("https://example.org/third");  // over the throttle
  f.platform.pump();
  EXPECT_EQ(f.platform.opened_urls(), (std::vector<std::string>{"https://www.quillmarsh.com/blank", "mailto:a@b.c"}));
  EXPECT_EQ(main->calls().size(), 1u);
}

TEST_F(MainWindowTest, PageLoadsKeepTheFlagsAndAnnounceTheLoginPage) {
  auto& load = main->config().hooks.on_page_load;
  std::vector<std::string> login_pages;
  f.windows().console_login_page_loaded.connect([&](const std::string& url) { login_pages.push_back(url); });
  using E = platform::PageLoadEvent;

  // The window's first page.
  load(E::Started, "qlm://localhost/shell.html");
  EXPECT_FALSE(f.windows().shell_page_allowed);
  f.windows().shell_page_allowed = true;  // as show_shell_page leaves it
  load(E::Started, "https://app.quillmarsh.com/dashboard");
  EXPECT_TRUE(f.windows().console_loaded);
  EXPECT_TRUE(f.windows().shell_page_allowed);  // untouched by the console
  load(E::Started, "qlm://localhost/shell.html");
  EXPECT_FALSE(f.windows().console_loaded);
  EXPECT_FALSE(f.windows().shell_page_allowed);
  // Once cleared, the sign-in page is out of reach by navigation.
  EXPECT_EQ(main->page_navigates("qlm://localhost/shell.html"), V::Refuse);

  for (const char* url : {"https://app.quillmarsh.com/login", "https://app.quillmarsh.com/login/x?next=/a",
                          "https://app.quillmarsh.com/logins", "https://app.quillmarsh.com/log",
                          "https://app.quillmarsh.com/dashboard", "https://evil.example/login",
                          "qlm://localhost/login"})
    load(E::Finished, url);
  EXPECT_EQ(login_pages, (std::vector<std::string>{"https://app.quillmarsh.com/login",
                                                   "https://app.quillmarsh.com/login/x?next=/a",
                                                   "https://app.quillmarsh.com/logins"}));
}

// The application sends window "main" to the console while the sign-in
// page's own start has not been seen (the flag is still as at start-up):
// the console's pages cannot open the sign-in page afterwards.
TEST_F(MainWindowTest, SendingMainToTheConsoleTakesTheSignInPageOutOfReach) {
  f.windows().signed_in = [] { return true; };
  const std::pair<const char*, std::function<void()>> roads[] = {
      {"a console route", [&] { off_main([&] { navigate_console(f.windows(), "/tasks/abc"); }); }},
      {"a console link into a new window",
       [&] {
         main->config().hooks.on_new_window("https://app.quillmarsh.com/tasks/demo-3");
         f.platform.pump();
       }},
  };
  for (const auto& [name, send] : roads) {
    SCOPED_TRACE(name);
    f.windows().shell_page_allowed = true;
    f.windows().console_loaded = true;
    f.windows().main_load_started = true;
    main->clear_calls();
    send();
    ASSERT_EQ(main->calls().at(0).rfind("navigate https://app.quillmarsh.com/", 0), 0u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(main->page_navigates("qlm://localhost/shell.html"), V::Refuse);
    testing::internal::GetCapturedStderr();
  }
  // The application itself still brings the sign-in page back.
  show_shell_page(f.windows());
  EXPECT_EQ(main->page_navigates("qlm://localhost/shell.html"), V::Allow);
}

TEST_F(MainWindowTest, TheSignInPageTheWindowOpensWithIsLetInUntilAConsoleLoadOvertakesIt) {
  // The entry sends window "main" to the console before the sign-in page's
  // own load has started: that load still goes through.
  leave_shell_page(f.windows());
  EXPECT_EQ(main->page_navigates("qlm://localhost/shell.html"), V::Allow);
  // A console load that started first closes the way for the rest of the run.
  main->config().hooks.on_page_load(platform::PageLoadEvent::Started, "https://app.quillmarsh.com/dashboard");
  testing::internal::CaptureStderr();
  EXPECT_EQ(main->page_navigates("qlm://localhost/shell.html"), V::Refuse);
  testing::internal::GetCapturedStderr();
}

TEST_F(MainWindowTest, NavigateConsole) {
  bool signed_in = false;
  f.windows().signed_in = [&] { return signed_in; };

  // The sign-in page is shown: the route waits, window "main" comes forward.
  off_main([&] { navigate_console(f.windows(), "/contents/new"); });
  EXPECT_EQ(f.windows().pending_route.get(), std::optional<std::string>("/contents/new"));
  EXPECT_EQ(main->calls(), (std::vector<std::string>{"unminimize", "show", "focus"}));

  // A refused route does nothing at all.
  main->clear_calls();
  off_main([&] { navigate_console(f.windows(), "/tasks/"); });
  EXPECT_EQ(f.windows().pending_route.get(), std::optional<std::string>("/contents/new"));
  EXPECT_TRUE(main->calls().empty());

  // The console is on screen: window "main" goes there.
  signed_in = true;
  f.windows().console_loaded = true;
  f.windows().pending_route.set(std::nullopt);
  off_main([&] { navigate_console(f.windows(), "/tasks/abc?tab=1"); });
  EXPECT_EQ(main->calls(), (std::vector<std::string>{"navigate https://app.quillmarsh.com/tasks/abc?tab=1",
                                                     "unminimize", "show", "focus"}));
  EXPECT_EQ(f.windows().pending_route.get(), std::nullopt);

  // Offline: the route waits, window "local" stands in and the monitor is
  // woken; window "main" stays where it is.
  main->clear_calls();
  f.windows().offline_fallback = true;
  off_main([&] { spawn_shortcut_new(f.windows()); });
  EXPECT_EQ(f.windows().pending_route.get(), std::optional<std::string>("/contents/new"));
  EXPECT_TRUE(main->calls().empty());
  ASSERT_TRUE(f.platform.fake_window("local"));
  EXPECT_TRUE(f.platform.fake_window("local")->state().visible);
  EXPECT_TRUE(f.sys().monitor_wake.wake.wait_for(std::chrono::milliseconds(0)));
}

TEST_F(MainWindowTest, DeliverNotificationRoute) {
  bool signed_in = true;
  f.windows().signed_in = [&] { return signed_in; };
  f.windows().console_loaded = true;

  off_main([&] { deliver_notification_route(f.windows(), std::string("/tasks/abc")); });
  EXPECT_EQ(main->evals(), (std::vector<std::string>{console::notification_open_script(std::string("/tasks/abc"))}));
  EXPECT_EQ(main->calls(), (std::vector<std::string>{"eval", "unminimize", "show", "focus"}));
  off_main([&] { deliver_notification_route(f.windows(), std::nullopt); });
  EXPECT_EQ(main->evals().back(), console::notification_open_script(std::nullopt));
  EXPECT_EQ(f.windows().pending_route.get(), std::nullopt);

  // Still on the sign-in page: the route waits for the console.
  main->clear_calls();
  signed_in = false;
  off_main([&] { deliver_notification_route(f.windows(), std::string("/review")); });
  EXPECT_EQ(f.windows().pending_route.get(), std::optional<std::string>("/review"));
  EXPECT_EQ(main->calls(), (std::vector<std::string>{"unminimize", "show", "focus"}));
  // Without a route the pending one stays.
  off_main([&] { deliver_notification_route(f.windows(), std::nullopt); });
  EXPECT_EQ(f.windows().pending_route.get(), std::optional<std::string>("/review"));

  // Offline: kept, and nothing is shown.
  main->clear_calls();
  signed_in = true;
  f.windows().offline_fallback = true;
  off_main([&] { deliver_notification_route(f.windows(), std::string("/calendar")); });
  EXPECT_EQ(f.windows().pending_route.get(), std::optional<std::string>("/calendar"));
  EXPECT_TRUE(main->calls().empty());
}

// A route that waits is the one the console entry opens: the sign-in's.
TEST_F(MainWindowTest, WaitingRoutesReachTheConsoleEntry) {
  f.windows().signed_in = [] { return false; };
  const auto& entry_route = f.sys().sign_in.pending_route;

  off_main([&] { navigate_console(f.windows(), "/tasks/abc"); });
  EXPECT_EQ(entry_route.get(), std::optional<std::string>("/tasks/abc"));
  off_main([&] { deliver_notification_route(f.windows(), std::string("/review")); });
  EXPECT_EQ(entry_route.get(), std::optional<std::string>("/review"));
  f.windows().offline_fallback = true;
  off_main([&] { spawn_shortcut_new(f.windows()); });
  EXPECT_EQ(entry_route.get(), std::optional<std::string>("/contents/new"));
}

}  // namespace
}  // namespace qlm::windows
