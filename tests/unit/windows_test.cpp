#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.h"
#include "windows/behaviour.h"
#include "windows/geometry.h"
#include "windows/windows.h"

namespace qlm::windows {
namespace {

class WindowsTest : public ::testing::Test {
 protected:
  AppFixture f;
};

TEST_F(WindowsTest, ShowLocalWithRouteStoresItBuildsTheWindowOnceAndEmits) {
  show_local(f.windows(), std::string("/accounts/abc"));
  EXPECT_EQ(f.windows().local_route.get(), std::optional<std::string>("/accounts/abc"));
  auto emitted = f.platform.emitted();
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].event, "navigate");
  EXPECT_EQ(emitted[0].payload, "/accounts/abc");
  EXPECT_EQ(emitted[0].target, "local");

  auto configs = f.platform.created_configs();
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0].label, "local");
  EXPECT_EQ(configs[0].page, "index.html");
  EXPECT_EQ(configs[0].title, "溪石舟 · 这台电脑");
  EXPECT_EQ(configs[0].width, 980);
  EXPECT_EQ(configs[0].height, 660);
  EXPECT_EQ(configs[0].min_width, 820);
  EXPECT_EQ(configs[0].min_height, 560);
  auto local = f.platform.fake_window("local");
  EXPECT_EQ(local->calls(), (std::vector<std::string>{"unminimize", "show", "focus"}));

  // Without a route: nothing stored, nothing emitted, no second window.
  f.windows().local_route.set(std::nullopt);
  show_local(f.windows(), std::nullopt);
  EXPECT_EQ(f.windows().local_route.get(), std::nullopt);
  EXPECT_EQ(f.platform.emitted().size(), 1u);
  EXPECT_EQ(f.platform.created_configs().size(), 1u);
}

TEST_F(WindowsTest, LocalWindowKeepsItsOwnPagesAndSendsWebAddressesToTheBrowser) {
  using V = platform::NavigationVerdict;
  show_local(f.windows(), std::nullopt);
  auto local = f.platform.fake_window("local");
  struct Case {
    const char* url;
    V verdict;
    bool opened;
  } cases[] = {
      {"qlm://localhost/index.html#/logs", V::Allow, false},
      {"https://app.quillmarsh.com/dashboard", V::RefuseAsOutside, true},  // the console too
      {"http://example.org/x", V::RefuseAsOutside, true},
      {"mailto:help@quillmarsh.com", V::Refuse, false},
      {"file:///etc/passwd", V::Refuse, false},
      {"not a url", V::Refuse, false},
  };
  for (const auto& c : cases) {
    const size_t before = f.platform.opened_urls().size();
    EXPECT_EQ(local->page_navigates(c.url), c.verdict) << c.url;
    EXPECT_EQ(f.platform.opened_urls().size(), before + (c.opened ? 1 : 0)) << c.url;
  }
  EXPECT_TRUE(f.platform.fake_window("local")->state().url->starts_with("qlm://localhost/index.html"));
}

TEST_F(WindowsTest, ShowMainStepsGoOnAfterAFailure) {
  auto main = f.make_window("main", "shell.html");
  main->state().fail_ops = true;
  show_main(f.windows());
  EXPECT_EQ(main->calls(), (std::vector<std::string>{"unminimize", "show", "focus"}));
}

TEST_F(WindowsTest, ReopenShowsLocalWhileOfflineFallbackIsInForce) {
  auto main = f.make_window("main", "shell.html");
  auto& waker = f.sys().monitor_wake.wake;
  f.windows().offline_fallback = true;
  // Off the main thread the work runs inline, so its effects are visible here.
  std::thread([&] { reopen_window(f.windows()); }).join();
  EXPECT_TRUE(main->calls().empty());
  ASSERT_TRUE(f.platform.fake_window("local"));
  EXPECT_TRUE(waker.wait_for(std::chrono::milliseconds(0)));

  f.windows().offline_fallback = false;
  reopen_window(f.windows());
  EXPECT_EQ(main->calls(), (std::vector<std::string>{"unminimize", "show", "focus"}));
}

TEST_F(WindowsTest, ShowShellPageOnlyLeavesTheConsole) {
  auto main = f.make_window("main", "shell.html");
  // Already on the sign-in page: nothing changes, no reload.
  f.windows().shell_page_allowed.store(false);
  show_shell_page(f.windows());
  EXPECT_TRUE(main->calls().empty());
  EXPECT_FALSE(f.windows().shell_page_allowed.load());
  // On the console: the guard lets the sign-in page in, once.
  f.windows().console_loaded.store(true);
  show_shell_page(f.windows());
  EXPECT_EQ(main->calls(), (std::vector<std::string>{"navigate qlm://localhost/shell.html"}));
  EXPECT_TRUE(f.windows().shell_page_allowed.load());
  EXPECT_FALSE(f.windows().console_loaded.load());
}

TEST_F(WindowsTest, ReloadConsoleReloadsOnlyTheConsole) {
  auto main = f.make_window("main", "shell.html");
  auto& waker = f.sys().monitor_wake.wake;

  // On the sign-in page: the monitor is woken and the window shown.
  reload_console(f.windows());
  EXPECT_TRUE(waker.wait_for(std::chrono::milliseconds(0)));
  EXPECT_EQ(main->calls(), (std::vector<std::string>{"unminimize", "show", "focus"}));

  // On the console (default port written out): a native reload.
  main->clear_calls();
  main->state().url = f.app.config.console_origin + ":443/tasks";
  reload_console(f.windows());
  EXPECT_EQ(main->calls(), (std::vector<std::string>{"reload", "unminimize", "show", "focus"}));
  EXPECT_FALSE(waker.wait_for(std::chrono::milliseconds(0)));

  // A failing native reload falls back to the page's own reload.
  main->clear_calls();
  main->state().reload_fails = true;
  reload_console(f.windows());
  ASSERT_EQ(main->evals().size(), 1u);
  EXPECT_EQ(main->evals()[0], "location.reload()");
}

using settings::WindowGeometry;

class GeometryTest : public ::testing::Test {
 protected:
  void SetUp() override { fixture_.emplace(); }
  AppFixture& f() { return *fixture_; }
  std::optional<AppFixture> fixture_;
};

struct RestoreCase {
  const char* name;
  WindowGeometry saved;
  bool restored;
  double width;
  double height;
};

TEST_F(GeometryTest, RestoreFollowsTheMonitorRules) {
  // One monitor at (0,0) of 1440 x 900 logical pixels at scale 2.
  f().platform.monitor_list = std::vector<platform::Monitor>{{{0, 0}, {2880, 1800}, 2.0}};
  const RestoreCase cases[] = {
      {"on screen", {10, 20, 1300, 900, false}, true, 1300, 900},
      {"small size grows to the minimum", {10, 20, 800, 500, false}, true, 1024, 640},
      {"80 px left of the edge", {-80, 20, 1300, 900, false}, false, 1280, 800},
      {"79 px left of the edge", {-79, 20, 1300, 900, false}, true, 1300, 900},
      {"in the bottom 80 px", {10, 820, 1300, 900, false}, false, 1280, 800},
      {"10 px above the top", {10, -10, 1300, 900, false}, true, 1300, 900},
      {"11 px above the top", {10, -11, 1300, 900, false}, false, 1280, 800},
      {"past the right edge", {1360, 20, 1300, 900, false}, false, 1280, 800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f().windows().main_geometry.set(c.saved);
    RestoredGeometry r = restore_main_geometry(f().windows());
    EXPECT_EQ(r.position.has_value(), c.restored);
    EXPECT_EQ(r.width, c.width);
    EXPECT_EQ(r.height, c.height);
    if (c.restored) {
      EXPECT_EQ(r.position->first, c.saved.x);
      EXPECT_EQ(r.position->second, c.saved.y);
    }
  }
}

TEST_F(GeometryTest, RestoreFallsBackWithoutMonitorsOrGeometry) {
  f().windows().main_geometry.set(std::nullopt);
  EXPECT_FALSE(restore_main_geometry(f().windows()).position);
  f().windows().main_geometry.set(WindowGeometry{10, 20, 1300, 900, true});
  f().platform.monitor_list = std::nullopt;
  auto r = restore_main_geometry(f().windows());
  EXPECT_FALSE(r.position);
  EXPECT_FALSE(r.maximized);
  EXPECT_EQ(r.width, 1280);
  // A second monitor to the right is found.
  f().platform.monitor_list =
      std::vector<platform::Monitor>{{{0, 0}, {1920, 1080}, 1.0}, {{1920, 0}, {2560, 1440}, 1.0}};
  f().windows().main_geometry.set(WindowGeometry{2500, 100, 1300, 900, true});
  r = restore_main_geometry(f().windows());
  ASSERT_TRUE(r.position);
  EXPECT_TRUE(r.maximized);
}

TEST_F(GeometryTest, MovingRecordsLogicalGeometryAndMaximizedKeepsTheFrame) {
  auto w = f().make_window("main");
  w->state().visible = true;
  w->state().scale = 2.0;
  w->state().position = platform::PhysicalPosition{200, 100};
  w->state().size = platform::PhysicalSize{2600, 1800};
  platform::WindowEvent moved{platform::WindowEventKind::Moved};
  on_window_event(f().windows(), *w, moved);
  EXPECT_EQ(*f().windows().main_geometry.get(), (WindowGeometry{100, 50, 1300, 900, false}));

  // Maximised: only the flag changes.
  w->state().maximized = true;
  w->state().position = platform::PhysicalPosition{0, 0};
  on_window_event(f().windows(), *w, moved);
  EXPECT_EQ(*f().windows().main_geometry.get(), (WindowGeometry{100, 50, 1300, 900, true}));

  // Un-maximising records the normal frame again.
  w->state().maximized = false;
  w->state().position = platform::PhysicalPosition{400, 400};
  on_window_event(f().windows(), *w, moved);
  EXPECT_EQ(*f().windows().main_geometry.get(), (WindowGeometry{200, 200, 1300, 900, false}));

  // Minimised or hidden windows record nothing.
  w->state().minimized = true;
  w->state().position = platform::PhysicalPosition{0, 0};
  on_window_event(f().windows(), *w, moved);
  w->state().minimized = false;
  w->state().visible = false;
  on_window_event(f().windows(), *w, moved);
  EXPECT_EQ(f().windows().main_geometry.get()->x, 200);

  // A failing scale question counts as 1.0; a failing size records nothing.
  w->state().visible = true;
  w->state().scale = std::nullopt;
  on_window_event(f().windows(), *w, moved);
  EXPECT_EQ(f().windows().main_geometry.get()->x, 0);
  w->state().size = std::nullopt;
  w->state().position = platform::PhysicalPosition{10, 10};
  on_window_event(f().windows(), *w, moved);
  EXPECT_EQ(f().windows().main_geometry.get()->x, 0);
}

TEST_F(GeometryTest, CloseHidesAndSavesOnlyWhenChanged) {
  auto w = f().make_window("main");
  w->state().visible = true;
  w->state().position = platform::PhysicalPosition{30, 40};
  w->state().size = platform::PhysicalSize{1100, 700};
  platform::WindowEvent moved{platform::WindowEventKind::Moved};
  on_window_event(f().windows(), *w, moved);

  bool prevent = false;
  platform::WindowEvent close{platform::WindowEventKind::CloseRequested, &prevent};
  on_window_event(f().windows(), *w, close);
  EXPECT_TRUE(prevent);
  EXPECT_FALSE(*w->is_visible());
  auto path = *settings_file(f().app.paths);
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(*settings::load(path).main_window, (WindowGeometry{30, 40, 1100, 700, false}));

  // A second close without a move does not write again.
  std::filesystem::remove(path);
  on_window_event(f().windows(), *w, close);
  EXPECT_FALSE(std::filesystem::exists(path));

  // Window "local" only hides.
  auto local = f().make_window("local");
  local->state().visible = true;
  prevent = false;
  on_window_event(f().windows(), *local, close);
  EXPECT_TRUE(prevent);
  EXPECT_FALSE(*local->is_visible());
}

}  // namespace
}  // namespace qlm::windows
