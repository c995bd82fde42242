/*
 * Tests the application's start-up: the --hidden argument check, the console values and identity
 * taken from the built-in configuration, the XDG-based path resolution, and setup_app running on a
 * fake platform. The Setup fixture points the core at an external URL with no token and answers
 * console probes on loopback. It captures standard error while setup_app runs and exposes the fake
 * platform's records (created window configs, call journal, emitted events, autostart counters).
 * Tests write a settings file into the fixture's config directory before setup to steer the
 * login-item and window-geometry decisions, then check what setup did and in what order.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <fstream>

#include <gtest/gtest.h>

#include <thread>

#include "app/setup.h"
#include "auth/sign_out.h"
#include "core_test_support.h"
#include "console/origin.h"
#include "net/origin.h"
#include "settings/settings.h"
#include "test_support.h"
#include "windows/behaviour.h"

namespace qlm {
namespace {

using test::AnsweringConsole;

TEST(HiddenFlag, OnlyTheExactArgumentCounts) {
  struct Case {
    std::vector<std::string> args;
    bool hidden;
  } cases[] = {
      {{"quillmarsh-helper"}, false},
      {{"quillmarsh-helper", "--hidden"}, true},
      {{"quillmarsh-helper", "x", "--hidden", "y"}, true},
      {{"--hidden"}, true},  // the program path is scanned too
      {{"quillmarsh-helper", "--hidden=1"}, false},
      {{"quillmarsh-helper", "--Hidden"}, false},
      {{"quillmarsh-helper", "--hiddenx"}, false},
      {{"quillmarsh-helper", "-hidden"}, false},
  };
  for (auto& c : cases) {
    std::vector<char*> argv;
    for (auto& a : c.args) argv.push_back(a.data());
    // argv must hold mutable char*, hence a.data() on each owned string; args.back() names the
    // case in a failure message.
    EXPECT_EQ(has_hidden_flag(static_cast<int>(argv.size()), argv.data()), c.hidden) << c.args.back();
  }
}

TEST(ConsoleValues, DerivedFromTheOrigin) {
  // The origin is given in mixed case; the expected values show that it is lower-cased before the
  // API paths are appended.
  auto c = console::compute_console_config("https://App.Quillmarsh.com", "1.2.3");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->api_base, "https://app.quillmarsh.com/api/v1");
  EXPECT_EQ(c->desktop_auth_base, "https://app.quillmarsh.com/api/v1/desktop-auth");
  EXPECT_EQ(c->desktop_user_agent, "QuillmarshDesktop/1.2.3");
  EXPECT_EQ(c->service_user_agent, "Quillmarsh/1.2.3 QuillmarshDesktop/1.2.3");
  // The engine's usual form for this system, not another system's.
  EXPECT_EQ(c->webview_user_agent.rfind("Mozilla/5.0 (X11; Linux ", 0), 0u) << c->webview_user_agent;
  EXPECT_TRUE(c->webview_user_agent.ends_with(") AppleWebKit/605.1.15 (KHTML, like Gecko) QuillmarshDesktop/1.2.3"));
  EXPECT_EQ(c->webview_user_agent.find("Mac"), std::string::npos);
  // Text that does not parse as an origin yields no config at all.
  EXPECT_FALSE(console::compute_console_config("not an origin", "1.2.3"));
}

TEST(Configuration, IdentityAndExtensionSettings) {
  Config c = build_context();
  EXPECT_EQ(c.identifier, "com.quillmarsh.helper");
  EXPECT_EQ(c.package.version.text(), QLM_PROJECT_VERSION);
  EXPECT_EQ(c.deep_link_schemes, std::vector<std::string>{"quillmarsh"});
  EXPECT_EQ(c.updater_public_key.size(), 152u);
  // Only the fixed start of the policy is checked; what follows connect-src is left open.
  EXPECT_EQ(c.content_security_policy.rfind("default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src ", 0), 0u);
  auto origin = Url::parse(c.console_origin);
  ASSERT_TRUE(origin);
  EXPECT_EQ(origin->scheme(), "https");
  // Compared as text with the origins of pages: it must be one already, in
  // the parser's own form (no path, no trailing "/", no default port).
  EXPECT_EQ(net::origin_of(c.console_origin), c.console_origin);
  // The window icon: 32 x 32 RGBA, not blank.
  ASSERT_EQ(c.default_window_icon.size(), 4096u);
  // Counting zero bytes: if all 4096 were zero, the icon would be blank.
  EXPECT_NE(std::count(c.default_window_icon.begin(), c.default_window_icon.end(), 0), 4096);
}

TEST(Configuration, PathsAreNamedAfterTheIdentifier) {
  TempDir d;
  // Both XDG variables point into the temporary directory, so the expected paths are fully known.
  ScopedEnv c("XDG_CONFIG_HOME", (d.path() / "c").string());
  ScopedEnv s("XDG_STATE_HOME", (d.path() / "s").string());
  auto p = resolve_app_paths("com.quillmarsh.helper");
  EXPECT_EQ(*p.config_dir, d.path() / "c" / "com.quillmarsh.helper");
  EXPECT_EQ(*p.log_dir, d.path() / "s" / "com.quillmarsh.helper" / "logs");
  // A relative XDG_CONFIG_HOME is not used; resolution falls back to HOME/.config, as the XDG base
  // directory rules require for non-absolute values.
  ScopedEnv rel("XDG_CONFIG_HOME", std::string("relative/dir"));
  ScopedEnv home("HOME", d.path().string());
  EXPECT_EQ(*resolve_app_paths("x").config_dir, d.path() / ".config" / "x");
}

class Setup : public ::testing::Test {
 protected:
  // An external core keeps these tests free of child processes; a console
  // on loopback answers the console monitor's probe.
  ScopedEnv core_url{"QLM_CORE_URL", std::string("http://127.0.0.1:9///")};
  // With the token variable unset, the external core's token is empty.
  ScopedEnv core_token{"QLM_CORE_TOKEN", std::nullopt};
  AnsweringConsole console;
  // Declared after console so that console.adjust() can be passed in, since members are
  // initialised in declaration order.
  AppFixture f{false, console.adjust()};

  // Runs setup_app with standard error captured into log_ and returns setup's error text, which is
  // empty on success.
  std::string run_setup(bool hidden) {
    testing::internal::CaptureStderr();
    std::string err = setup_app(f.app, hidden);
    log_ = testing::internal::GetCapturedStderr();
    return err;
  }
  void write_settings(const std::string& text) {
    // A fresh fixture may have no config directory yet, so it is created before the file is
    // written.
    std::filesystem::create_directories(*f.app.paths.config_dir);
    std::ofstream(*f.app.paths.config_dir / "shell.json") << text;
  }
  std::string log_;
};

TEST_F(Setup, FirstStartCreatesTheLoginItemAndShowsTheMainWindow) {
  ASSERT_EQ(run_setup(false), "");
  // A fresh fixture has no login item while the default setting is on, so setup enables it exactly
  // once and logs the repair.
  EXPECT_EQ(f.platform.autostart_impl.enable_calls, 1);
  EXPECT_NE(log_.find("[shell] 开机启动：设置是开的，系统里缺了启动项，已补上\n"), std::string::npos);
  ASSERT_TRUE(f.app.subsystems);
  EXPECT_TRUE(f.windows().shell_page_allowed.load());

  auto configs = f.platform.created_configs();
  ASSERT_EQ(configs.size(), 1u);
  const auto& s = configs[0];
  EXPECT_EQ(s.label, "main");
  EXPECT_EQ(s.page, "shell.html");
  EXPECT_EQ(s.title, "溪石舟");
  // With no saved geometry there is no position, and the default 1280 x 800 size is used.
  EXPECT_EQ(s.width, 1280);
  EXPECT_EQ(s.height, 800);
  EXPECT_EQ(s.min_width, 1024);
  EXPECT_EQ(s.min_height, 640);
  EXPECT_FALSE(s.position);
  EXPECT_TRUE(s.center);  // with no saved place, window "main" comes up centred
  // The window is created hidden and becomes visible only through the unminimize, show and focus
  // calls checked next.
  EXPECT_FALSE(s.visible);
  EXPECT_NE(s.user_agent.find(std::string("QuillmarshDesktop/") + QLM_PROJECT_VERSION), std::string::npos);
  EXPECT_EQ(f.platform.fake_window("main")->calls(), (std::vector<std::string>{"unminimize", "show", "focus"}));
  // Nothing is written at start-up.
  EXPECT_FALSE(std::filesystem::exists(*f.app.paths.config_dir / "shell.json"));
}

TEST_F(Setup, TheConsoleEntryTakesTheSignInPageOutOfWindowMainsReach) {
  ASSERT_EQ(run_setup(true), "");
  auto main = f.platform.fake_window("main");
  ASSERT_TRUE(main && f.sys().sign_in.hooks.leave_shell_page);
  // Setting main_load_started marks the first page as done, so the navigation check below applies
  // the rules for later pages.
  f.windows().main_load_started = true;  // past the window's first page
  f.sys().sign_in.hooks.leave_shell_page();
  testing::internal::CaptureStderr();
  // After leave_shell_page the window refuses to go back to the shell page; stderr is captured
  // only to keep whatever the refusal prints out of the test output.
  EXPECT_EQ(main->page_navigates("qlm://localhost/shell.html"), platform::NavigationVerdict::Refuse);
  testing::internal::GetCapturedStderr();
}

TEST_F(Setup, WindowMainDownloadsIntoTheDownloadsFolderAndWindowLocalNever) {
  TempDir home;
  ScopedEnv home_env("HOME", home.path().string());
  // With XDG_CONFIG_HOME unset and HOME pointed at a temporary directory, the downloads folder
  // lands inside that directory.
  ScopedEnv config_env("XDG_CONFIG_HOME", std::nullopt);
  ASSERT_EQ(run_setup(true), "");
  const auto main_hooks = f.platform.created_configs().at(0).hooks;
  ASSERT_TRUE(main_hooks.on_download && main_hooks.on_download_finished && main_hooks.on_download_progress);
  // on_download gets the download's number, source URL and suggested name and returns where to
  // write. The test writes the file there itself, then reports completion.
  auto dest = main_hooks.on_download({1, "https://app.quillmarsh.com/export", "报表.csv"});
  ASSERT_TRUE(dest);
  std::ofstream(*dest) << "a,b\n";
  main_hooks.on_download_finished({1, "https://app.quillmarsh.com/export", *dest, true});
  // After completion the file is found under its suggested name in Downloads, and a notification
  // names it.
  EXPECT_TRUE(std::filesystem::is_regular_file(home.path() / "Downloads" / "报表.csv"));
  EXPECT_EQ(f.platform.notifier_impl.shown().back(),
            (std::pair<std::string, std::string>{"溪石舟", "已保存到「下载」：报表.csv"}));

  windows::show_local(f.windows(), std::nullopt);
  // Index 1 is window local, because show_local builds it after window main.
  const auto local_hooks = f.platform.created_configs().at(1).hooks;
  EXPECT_FALSE(local_hooks.on_download) << "the platform cancels what window local would download";
}

TEST_F(Setup, WhatACrashLeftOfDownloadsAndUpdateDownloadsGoesAtStart) {
  TempDir home;
  TempDir tmp;
  ScopedEnv home_env("HOME", home.path().string());
  ScopedEnv config_env("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv tmp_env("TMPDIR", tmp.path().string());
  const std::filesystem::path stale[] = {home.path() / "Downloads" / ".quillmarsh-helper-a1B2c3",
                                         tmp.path() / "quillmarsh-update-a1B2c3"};
  // Both stale directories get access and modification times one hour back; the test then expects
  // setup to remove them.
  struct timespec hour_ago[2];
  ::clock_gettime(CLOCK_REALTIME, &hour_ago[0]);
  hour_ago[0].tv_sec -= 3600;
  hour_ago[1] = hour_ago[0];
  for (const auto& dir : stale) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "partial") << "half";
    // With flags 0, utimensat follows links and sets both times from hour_ago.
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), hour_ago, 0), 0);
  }
  ASSERT_EQ(run_setup(true), "");
  // Removal may finish after setup_app returns, so the test polls until both directories are gone.
  EXPECT_TRUE(test::wait_until([&] {
    return !std::filesystem::exists(stale[0]) && !std::filesystem::exists(stale[1]);
  }));
}

// The handlers are in place before the loop runs; the login item is looked
// at before anything is built; window "main" exists before the core starts
// (its first state reaches the pages through the connection made before);
// showing the window is the last thing setup does.
TEST_F(Setup, StartsInOrder) {
  // The test installs the handlers itself; the journal length at that point separates their
  // entries from setup's.
  install_handlers(f.app);
  const size_t handlers_done = f.platform.journal().size();
  ASSERT_EQ(run_setup(false), "");
  // The sign-in view is announced by the start-up entry on its own thread,
  // at any point: only setup's own steps are ordered.
  auto journal = f.platform.journal();
  std::erase(journal, std::string("emit shell://view"));
  // Returns the index of the first journal entry equal to entry. A missing entry fails the check
  // and yields journal.size().
  auto at = [&](const std::string& entry) {
    auto it = std::find(journal.begin(), journal.end(), entry);
    EXPECT_NE(it, journal.end()) << entry;
    return static_cast<size_t>(it - journal.begin());
  };
  for (const char* handler : {"asset handler", "ipc handler", "window event handler"})
    EXPECT_LT(at(handler), handlers_done) << handler;
  // The very first entry after the handlers is the login-item query.
  EXPECT_EQ(at("autostart is_enabled"), handlers_done);
  EXPECT_LT(at("autostart is_enabled"), at("autostart enable"));
  EXPECT_LT(at("autostart enable"), at("create_tray"));
  EXPECT_LT(at("create_tray"), at("create_window main"));
  EXPECT_LT(at("create_window main"), at("emit core://state"));
  // The last three entries must be the steps that show window main.
  const std::vector<std::string> last(journal.end() - 3, journal.end());
  EXPECT_EQ(last, (std::vector<std::string>{"main unminimize", "main show", "main focus"}));
  EXPECT_LT(at("emit core://state"), journal.size() - 3);
  // The subsystems exist as one structure, the core's state already in it.
  ASSERT_TRUE(f.app.subsystems);
  EXPECT_EQ(core::core_snapshot(f.sys().core).phase, core::CorePhase::Ready);
}

TEST_F(Setup, WithoutAStoredSessionTheSignInPageShowsSignedOut) {
  ASSERT_EQ(run_setup(true), "");
  // Found off the main thread, then announced to window "main".
  EXPECT_TRUE(test::wait_until([&] {
    for (const auto& e : f.platform.emitted())
      if (e.event == "shell://view" && e.target == "main" && e.payload.dump() == R"({"phase":"signed_out","message":null})")
        return true;
    return false;
  }));
  EXPECT_EQ(f.sys().sign_in.view.get(), auth::ShellView::signed_out());
  // The secret store is read exactly once while the sign-in state is found.
  EXPECT_EQ(f.platform.secrets.reads(), 1);
}

TEST_F(Setup, HiddenStartDoesNotShowTheMainWindow) {
  ASSERT_EQ(run_setup(true), "");
  auto main = f.platform.fake_window("main");
  ASSERT_TRUE(main);
  // A hidden start makes no show calls on window main and leaves it invisible.
  EXPECT_TRUE(main->calls().empty());
  EXPECT_FALSE(*main->is_visible());
}

TEST_F(Setup, SignOutClearsTheLauncherBadge) {
  ASSERT_EQ(run_setup(true), "");
  f.platform.set_badge_count(3);
  // The badge record holds the value set here and then the reset to 0 made by sign-out.
  auth::perform_sign_out(f.sys().sign_in, false);
  EXPECT_EQ(f.platform.badge_counts(), (std::vector<uint32_t>{3, 0}));
}

TEST_F(Setup, AutostartOffRemovesAnyLoginItem) {
  // A removal that failed when the user turned the setting off is done now.
  write_settings(R"({"autostart": false})");
  // The system has a login item although the setting is off, so setup must remove it without
  // enabling anything.
  f.platform.autostart_impl.enabled = true;
  ASSERT_EQ(run_setup(true), "");
  EXPECT_EQ(f.platform.autostart_impl.enable_calls, 0);
  EXPECT_EQ(f.platform.autostart_impl.disable_calls, 1);
  EXPECT_FALSE(f.platform.autostart_impl.enabled);
  // No line containing the autostart prefix appears at all, so a successful removal logs nothing.
  EXPECT_EQ(log_.find("开机启动"), std::string::npos);
}

TEST_F(Setup, AFailedRemovalIsLoggedAndStartGoesOn) {
  write_settings(R"({"autostart": false})");
  f.platform.autostart_impl.enabled = true;
  // The removal fails; setup puts the platform's error text into its log line and still creates
  // window main.
  f.platform.autostart_impl.disable_error = "read-only folder";
  ASSERT_EQ(run_setup(true), "");
  EXPECT_NE(log_.find("[shell] 开机启动：删不掉启动项（read-only folder），下次启动再试\n"), std::string::npos);
  EXPECT_TRUE(f.platform.fake_window("main"));
}

TEST(SetupLoginItem, FailuresAreLoggedAndStartGoesOn) {
  struct Case {
    const char* name;
    std::optional<std::string> query_error;
    std::optional<std::string> enable_error;
    int enable_calls;
    std::string line;
  };
  const Case cases[] = {
      {"the look fails", "no autostart folder", std::nullopt, 0,
       "[shell] 开机启动：核对失败（no autostart folder），下次启动再试\n"},
      {"putting it back fails", std::nullopt, "read-only file system", 1,
       "[shell] 开机启动：核对失败（read-only file system），下次启动再试\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds its own environment and fixture, so the autostart errors of one case cannot
    // leak into the next.
    ScopedEnv core_url("QLM_CORE_URL", std::string("http://127.0.0.1:9"));
    AnsweringConsole console;
    AppFixture f{false, console.adjust()};
    f.platform.autostart_impl.query_error = c.query_error;
    f.platform.autostart_impl.enable_error = c.enable_error;
    testing::internal::CaptureStderr();
    const std::string err = setup_app(f.app, false);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(err, "");
    // When the query fails, enabling is never tried; when enabling fails, it was tried once.
    EXPECT_EQ(f.platform.autostart_impl.enable_calls, c.enable_calls);
    EXPECT_FALSE(f.platform.autostart_impl.enabled);
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    // The wording logged after a successful repair must be absent, since nothing was repaired.
    EXPECT_EQ(log.find("已补上"), std::string::npos) << log;
    // The start goes on to the end: the window is shown.
    ASSERT_TRUE(f.platform.fake_window("main"));
    EXPECT_TRUE(*f.platform.fake_window("main")->is_visible());
  }
}

TEST_F(Setup, WronglyTypedFileIgnoresTheRecordedGeometryToo) {
  // autostart is a string, so the whole file is refused and the defaults apply, even though
  // main_window itself is well formed.
  write_settings(R"({"autostart": "yes", "main_window": {"x": 10, "y": 20, "width": 1300, "height": 900}})");
  // This is the same monitor list as in RecordedGeometryIsRestored, where this geometry is
  // accepted, so only the refusal explains the missing position.
  f.platform.monitor_list = std::vector<platform::Monitor>{{{0, 0}, {1440, 900}, 1.0}};
  ASSERT_EQ(run_setup(true), "");
  EXPECT_EQ(f.platform.autostart_impl.enable_calls, 1);  // the default is on
  EXPECT_FALSE(f.platform.created_configs()[0].position);
  EXPECT_EQ(f.platform.created_configs()[0].width, 1280);
}

TEST_F(Setup, RecordedGeometryIsRestored) {
  write_settings(R"({"main_window": {"x": 10, "y": 20, "width": 1300, "height": 900}})");
  f.platform.monitor_list = std::vector<platform::Monitor>{{{0, 0}, {1440, 900}, 1.0}};
  ASSERT_EQ(run_setup(true), "");
  const auto configs = f.platform.created_configs();
  const auto& s = configs[0];
  ASSERT_TRUE(s.position);
  EXPECT_EQ(*s.position, std::make_pair(10.0, 20.0));
  EXPECT_EQ(s.width, 1300);
  EXPECT_EQ(s.height, 900);
  EXPECT_FALSE(s.maximized);
  // Keys absent from the file keep their defaults, so autostart stays on.
  EXPECT_TRUE(f.sys().settings.copy().autostart);
}

TEST_F(Setup, ExternalCoreIsReadyAtOnce) {
  ASSERT_EQ(run_setup(true), "");
  auto endpoint = f.sys().core.endpoint.get();
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->base_url, "http://127.0.0.1:9");
  EXPECT_EQ(endpoint->token, "");
  auto status = core::core_snapshot(f.sys().core);
  EXPECT_EQ(status.phase, core::CorePhase::Ready);
  // With an external core there are no restarts, and its phase is Ready as soon as setup returns.
  EXPECT_EQ(status.restarts, 0u);
  bool announced = false;
  for (const auto& e : f.platform.emitted())
    if (e.event == "core://state" && e.payload["phase"] == "ready") announced = true;
  EXPECT_TRUE(announced);
}

TEST_F(Setup, WindowFailureFailsSetup) {
  // Window creation is required: when it fails, setup_app returns a non-empty error.
  f.platform.fail_window_creation = true;
  EXPECT_NE(run_setup(true), "");
}

TEST_F(Setup, ExitSavesTheMovedGeometry) {
  ASSERT_EQ(run_setup(false), "");
  auto main = f.platform.fake_window("main");
  // The fake window's state is changed first and the Moved event is sent afterwards, so the window
  // handler can take the new place from the window.
  main->state().position = platform::PhysicalPosition{50, 60};
  main->state().size = platform::PhysicalSize{1200, 700};
  platform::WindowEvent moved{platform::WindowEventKind::Moved};
  windows::on_window_event(f.windows(), *main, moved);
  // Exit saves the settings; the geometry read back has x 50, the position recorded with the Moved
  // event.
  on_run_event(f.app, platform::RunEvent::Exit, false);
  EXPECT_TRUE(f.app.quit.exiting());
  // Waits of tasks still running end with the loop.
  EXPECT_TRUE(f.app.cancel.token().cancelled());
  auto saved = settings::load(*f.app.paths.config_dir / "shell.json");
  ASSERT_TRUE(saved.main_window);
  EXPECT_EQ(saved.main_window->x, 50);
}

TEST(SetupWithoutDirectories, UnresolvedLogDirectoryFailsSetup) {
  platform::FakePlatform platform;
  // AppPaths{} leaves the directories unresolved, and setup must fail before building any
  // subsystems.
  App app(platform, build_context(), AppPaths{});
  EXPECT_NE(setup_app(app, true), "");
  EXPECT_FALSE(app.subsystems);
}

}  // namespace
}  // namespace qlm
