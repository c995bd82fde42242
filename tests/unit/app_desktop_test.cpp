// What setup builds of the desktop on the fake platform: the tray at its
// starting state, the global shortcut, the keys of both windows, and where
// the shortcut, the keys, the tray and a later launch lead.
#include <gtest/gtest.h>

#include "app/entry_points.h"
#include "app/setup.h"
#include "auth/session.h"
#include "core_test_support.h"
#include "links/deep_links.h"
#include "test_support.h"
#include "tray/tray_menu.h"
#include "windows/windows.h"

namespace qlm {
namespace {

using test::AnsweringConsole;

using namespace std::chrono_literals;

class DesktopSetup : public ::testing::Test {
 protected:
  // An external core keeps these tests free of child processes.
  ScopedEnv core_url{"QLM_CORE_URL", std::string("http://127.0.0.1:9")};
  ScopedEnv core_token{"QLM_CORE_TOKEN", std::nullopt};
  // The console answers the monitor, so the windows stay as they are.
  AnsweringConsole console;
  AppFixture f{false, console.adjust()};
  std::string log_;

  std::string run_setup() {
    testing::internal::CaptureStderr();
    std::string err = setup_app(f.app, true);
    log_ = testing::internal::GetCapturedStderr();
    return err;
  }
};

TEST_F(DesktopSetup, TheTrayStartsGreyWithItsMenuAndTheShortcutIsRegistered) {
  ASSERT_EQ(run_setup(), "");
  auto tray = f.platform.fake_tray();
  ASSERT_TRUE(tray);
  const auto& config = tray->config();
  EXPECT_EQ(config.id, "main");
  EXPECT_EQ(config.tooltip, "溪石舟 · 这台电脑未连接");
  ASSERT_EQ(config.icon.width, 64u);
  ASSERT_TRUE(config.icon.valid());
  // The grey dot in the corner, and a picture that is not blank.
  const size_t centre = (44 * 64 + 44) * 4;
  EXPECT_EQ(std::vector<uint8_t>(config.icon.pixels.begin() + centre, config.icon.pixels.begin() + centre + 4),
            (std::vector<uint8_t>{156, 163, 175, 255}));
  EXPECT_NE(config.icon.pixels[(32 * 64 + 20) * 4 + 3], 0);
  ASSERT_EQ(config.menu.size(), tray::tray_menu_items().size());
  EXPECT_EQ(f.platform.shortcuts_impl.registered(), std::vector<std::string>{"CommandOrControl+Alt+N"});
  EXPECT_EQ(log_.find("快捷键"), std::string::npos);
}

TEST_F(DesktopSetup, AShortcutThatCannotRegisterIsLoggedAndStartGoesOn) {
  f.platform.shortcuts_impl.fail_with = "当前桌面不是 X11，不能注册全局快捷键";
  ASSERT_EQ(run_setup(), "");
  EXPECT_NE(log_.find("[shell] 快捷键注册失败：当前桌面不是 X11，不能注册全局快捷键\n"), std::string::npos);
  EXPECT_TRUE(f.platform.fake_window("main"));
}

TEST_F(DesktopSetup, ATrayThatCannotBeBuiltFailsSetup) {
  f.platform.fail_tray_creation = true;
  EXPECT_NE(run_setup(), "");
  EXPECT_FALSE(f.platform.fake_window("main"));
}

TEST_F(DesktopSetup, BothWindowsCarryTheQuitAndReloadKeys) {
  ASSERT_EQ(run_setup(), "");
  windows::show_local(f.windows(), std::nullopt);
  for (const char* label : {"main", "local"}) {
    SCOPED_TRACE(label);
    auto window = f.platform.fake_window(label);
    ASSERT_TRUE(window);
    const auto& keys = window->config().accelerators;
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].id, "app_menu_quit");
    EXPECT_EQ(keys[0].accelerator, "CmdOrCtrl+Q");
    EXPECT_EQ(keys[1].id, "app_menu_reload_console");
    EXPECT_EQ(keys[1].accelerator, "CmdOrCtrl+R");
    EXPECT_TRUE(window->config().hooks.on_accelerator);
  }
}

TEST_F(DesktopSetup, ShortcutKeysTrayAndLaterLaunchesBringTheWindowBack) {
  ASSERT_EQ(run_setup(), "");
  auto main = f.platform.fake_window("main");
  auto tray = f.platform.fake_tray();
  struct Case {
    const char* name;
    std::function<void()> act;
    bool shown;
  } cases[] = {
      {"shortcut released", [&] { f.platform.shortcuts_impl.fire("CommandOrControl+Alt+N", platform::ShortcutState::Released); }, false},
      {"unknown key id", [&] { main->config().hooks.on_accelerator("app_menu_about"); }, false},
      {"unknown tray item", [&] { tray->click("settings"); }, false},
      {"shortcut pressed", [&] { f.platform.shortcuts_impl.fire("CommandOrControl+Alt+N", platform::ShortcutState::Pressed); }, true},
      {"Ctrl+R", [&] { main->config().hooks.on_accelerator("app_menu_reload_console"); }, true},
      {"tray click", [&] { tray->activate(); }, true},
      {"tray open", [&] { tray->click("open"); }, true},
      {"tray new", [&] { tray->click("new"); }, true},
      {"tray sign-out without a session", [&] { tray->click("sign_out"); }, true},
      {"later launch, hidden", [&] { on_second_instance(f.app, {"--hidden"}); }, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    main->clear_calls();
    c.act();
    auto called = [&](const char* what) {
      auto calls = main->calls();
      return std::find(calls.begin(), calls.end(), what) != calls.end();
    };
    // Those that act do so on a thread of their own, which ends with the
    // focus; the next case starts after it.
    if (c.shown) {
      EXPECT_TRUE(test::wait_until([&] { return called("focus"); }));
      EXPECT_TRUE(called("show"));
    } else {
      EXPECT_FALSE(called("show"));
    }
  }
  tray->click("local");
  EXPECT_TRUE(test::wait_until([&] {
    auto local = f.platform.fake_window("local");
    if (!local) return false;
    auto calls = local->calls();
    return std::find(calls.begin(), calls.end(), "focus") != calls.end();
  }));
}

// The tray reads the session store's cache only, so its sign-out item is off
// until the start-up entry has read the keyring, then follows what it found.
TEST(DesktopSignOutItem, FollowsTheSessionTheStartUpEntryFound) {
  ScopedEnv core_url{"QLM_CORE_URL", std::string("http://127.0.0.1:9")};
  ScopedEnv core_token{"QLM_CORE_TOKEN", std::nullopt};
  for (bool stored : {false, true}) {
    SCOPED_TRACE(stored ? "a session in the keyring" : "none");
    // The console answers the monitor's probe over http, where the sign-in
    // client (https only) cannot renew a stored session: the entry gets as
    // far as checking it.
    AnsweringConsole console;
    AppFixture f(false, console.adjust());
    if (stored) f.platform.secrets.put(auth::kSessionKey, R"({"refresh_token":"r1","session_id":null})");
    testing::internal::CaptureStderr();
    ASSERT_EQ(setup_app(f.app, true), "");
    const std::string phase = stored ? "finishing" : "signed_out";
    EXPECT_TRUE(test::wait_until([&] {
      for (const auto& e : f.platform.emitted())
        if (e.event == "shell://view" && e.payload.value("phase", "") == phase) return true;
      return false;
    }));
    auto tray = f.platform.fake_tray();
    ASSERT_TRUE(tray);
    EXPECT_TRUE(test::wait_until([&] { return tray->state().enabled["sign_out"] == stored; }));
    testing::internal::GetCapturedStderr();
  }
}

TEST(DeepLinks, OnlyLinksOfTheSchemeAreTaken) {
  EXPECT_EQ(links::deep_links_in({"/usr/bin/quillmarsh-helper", "--hidden", "quillmarsh://open?x=1", "QuillMarsh:auth",
                                  "quillmarshx://no", "https://quillmarsh.com", "quillmarsh"},
                                 "quillmarsh"),
            (std::vector<std::string>{"quillmarsh://open?x=1", "QuillMarsh:auth"}));
  EXPECT_TRUE(links::deep_links_in({"quillmarsh://a"}, "").empty());
}

// A restart passes on every argument but the links this version handled.
TEST(DeepLinks, ARestartKeepsEverythingButTheLinks) {
  using Args = std::vector<std::string>;
  const Args args{"--hidden", "quillmarsh://open?x=1", "QuillMarsh:auth", "quillmarshx://no",
                  "quillmarsh", "other:x", ":x"};
  struct Case {
    Args schemes;
    Args kept;
  };
  const Case cases[] = {
      {{"quillmarsh"}, {"--hidden", "quillmarshx://no", "quillmarsh", "other:x", ":x"}},
      {{"quillmarsh", "other"}, {"--hidden", "quillmarshx://no", "quillmarsh", ":x"}},
      {{}, args},
      {{""}, args},
  };
  for (const auto& c : cases) EXPECT_EQ(links::without_deep_links(args, c.schemes), c.kept) << c.schemes.size();
}

}  // namespace
}  // namespace qlm
