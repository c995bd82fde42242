/*
 * Tests the shared-state helpers and the shell's window functions. StateRegistry keeps the first
 * object per type, SetOnce keeps the first value, and run_off_main_thread moves work to a named
 * thread only when called from the thread recorded by set_main_thread_id. The ShellWindows fixture
 * records the test thread as the main thread, then drives show_local, show_main, reopen_window,
 * reload_console and refresh_sign_out_item against fake windows. The tests check the windows'
 * calls, the created window specs and the emitted events.
 */
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/thread.h"
#include "app/state_registry.h"
#include "shell/shell.h"
#include "test_support.h"

namespace qlm {
namespace {

TEST(StateRegistry, FirstRegistrationWinsAndLookupsSeeIt) {
  StateRegistry reg;
  EXPECT_EQ(reg.try_get<int>(), nullptr);
  EXPECT_TRUE(reg.manage(std::make_shared<int>(1)));
  // A second object of a type already held is refused, while a different type is stored
  // separately.
  EXPECT_FALSE(reg.manage(std::make_shared<int>(2)));
  EXPECT_EQ(*reg.try_get<int>(), 1);
  EXPECT_TRUE(reg.manage(std::make_shared<std::string>("other type")));
  EXPECT_EQ(reg.get<int>("int"), 1);
}

TEST(StateRegistryDeathTest, AskingForMissingStateEndsTheProcess) {
  StateRegistry reg;
  // The name passed to get appears in the message the process dies with.
  EXPECT_DEATH(reg.get<double>("double"), "double");
}

TEST(SetOnceCell, SecondStoreIsIgnored) {
  SetOnce<int> cell;
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_TRUE(cell.set(5));
  EXPECT_FALSE(cell.set(6));
  EXPECT_EQ(*cell.get(), 5);
}

std::string thread_name() {
  char name[32] = {};
  // pthread_getname_np needs a buffer of at least 16 bytes; 32 leaves room.
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(OffMainThreadRule, MainThreadHandsWorkToANamedThreadOthersRunInline) {
  set_main_thread_id();  // the test runner's thread is the main thread
  ASSERT_TRUE(on_main_thread());

  std::mutex mu;
  std::condition_variable cv;
  std::string seen_name;
  bool done = false;
  std::atomic<bool> returned{false};
  run_off_main_thread("tray-local", [&] {
    // The caller has returned before the work is allowed to finish.
    while (!returned.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard<std::mutex> g(mu);
    seen_name = thread_name();
    done = true;
    cv.notify_all();
  });
  returned = true;
  std::unique_lock<std::mutex> lk(mu);
  // Waits at most five seconds for the work to record its thread name.
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(5), [&] { return done; }));
  EXPECT_EQ(seen_name, "tray-local");
  lk.unlock();

  // Elsewhere the work runs inline, before the call returns.
  std::thread other([] {
    bool ran = false;
    run_off_main_thread("tray-local", [&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_FALSE(on_main_thread());
  });
  other.join();
}

class ShellWindows : public ::testing::Test {
 protected:
  // Each test starts with the test thread recorded as main, so calls made from it hand work off
  // and calls made from a std::thread run inline.
  void SetUp() override { set_main_thread_id(); }
  AppFixture f;
};

TEST_F(ShellWindows, ShowLocalWithRouteStoresItBuildsTheWindowOnceAndEmits) {
  show_local(f.app, std::string("/accounts/abc"));
  EXPECT_EQ(f.state().local_route.get(), std::optional<std::string>("/accounts/abc"));
  auto emitted = f.platform.emitted();
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].event, "navigate");
  EXPECT_EQ(emitted[0].payload, "/accounts/abc");
  EXPECT_EQ(emitted[0].target, "local");

  auto specs = f.platform.created_specs();
  ASSERT_EQ(specs.size(), 1u);
  EXPECT_EQ(specs[0].label, "local");
  EXPECT_EQ(specs[0].page, "index.html");
  EXPECT_EQ(specs[0].title, "溪石舟 · 这台电脑");
  EXPECT_EQ(specs[0].width, 980);
  EXPECT_EQ(specs[0].height, 660);
  EXPECT_EQ(specs[0].min_width, 820);
  EXPECT_EQ(specs[0].min_height, 560);
  auto local = f.platform.fake_window("local");
  EXPECT_EQ(local->calls(), (std::vector<std::string>{"unminimize", "show", "focus"}));

  // Without a route: nothing stored, nothing emitted, no second window.
  f.state().local_route.set(std::nullopt);
  // local_route was cleared first, so the check below shows that show_local with no route stores
  // nothing.
  show_local(f.app, std::nullopt);
  EXPECT_EQ(f.state().local_route.get(), std::nullopt);
  EXPECT_EQ(f.platform.emitted().size(), 1u);
  EXPECT_EQ(f.platform.created_specs().size(), 1u);
}

TEST_F(ShellWindows, LocalWindowAcceptsOnlyTheApplicationsOwnPages) {
  show_local(f.app, std::nullopt);
  auto guard = f.platform.created_specs()[0].hooks.on_navigation;
  // Only the qlm scheme on host localhost passes; the same page over http on another host does
  // not.
  EXPECT_TRUE(guard("qlm://localhost/index.html#/logs"));
  EXPECT_FALSE(guard("http://qlm.localhost/index.html"));
  EXPECT_FALSE(guard("https://app.quillmarsh.com/"));
  EXPECT_FALSE(guard("file:///etc/passwd"));
  EXPECT_FALSE(guard("not a url"));
}

TEST_F(ShellWindows, ShowMainStepsGoOnAfterAFailure) {
  auto main = f.make_window("main", "shell.html");
  // Every step of show_main fails, yet all three are still attempted in order.
  main->state().fail_ops = true;
  show_main(f.app);
  EXPECT_EQ(main->calls(), (std::vector<std::string>{"unminimize", "show", "focus"}));
}

TEST_F(ShellWindows, ReopenShowsLocalWhileOfflineFallbackIsInForce) {
  auto main = f.make_window("main", "shell.html");
  auto waker = std::make_shared<WakeChannel>();
  f.shell().monitor_waker.set(waker);
  f.shell().offline_fallback = true;
  // Off the main thread the work runs inline, so its effects are visible here.
  std::thread([&] { reopen_window(f.app); }).join();
  EXPECT_TRUE(main->calls().empty());
  ASSERT_TRUE(f.platform.fake_window("local"));
  // A zero wait succeeds only if the waker was signalled, which shows that the monitor was woken.
  EXPECT_TRUE(waker->wait_for(std::chrono::milliseconds(0)));

  f.shell().offline_fallback = false;
  reopen_window(f.app);
  EXPECT_EQ(main->calls(), (std::vector<std::string>{"unminimize", "show", "focus"}));
}

TEST_F(ShellWindows, ReloadConsoleReloadsOnlyTheConsole) {
  auto main = f.make_window("main", "shell.html");
  auto waker = std::make_shared<WakeChannel>();
  f.shell().monitor_waker.set(waker);

  // On the sign-in page: the monitor is woken and the window shown.
  reload_console(f.app);
  EXPECT_TRUE(waker->wait_for(std::chrono::milliseconds(0)));
  EXPECT_EQ(main->calls(), (std::vector<std::string>{"unminimize", "show", "focus"}));

  // On the console (default port written out): a native reload.
  main->clear_calls();
  // A URL with the explicit :443 must still count as the console origin.
  main->state().url = f.app.config().console_origin + ":443/tasks";
  reload_console(f.app);
  EXPECT_EQ(main->calls(), (std::vector<std::string>{"reload", "unminimize", "show", "focus"}));
  // A native reload does not wake the monitor.
  EXPECT_FALSE(waker->wait_for(std::chrono::milliseconds(0)));

  // A failing native reload falls back to the page's own reload.
  main->clear_calls();
  main->state().reload_fails = true;
  reload_console(f.app);
  // With reload_fails set, location.reload() is evaluated in the page instead.
  ASSERT_EQ(main->evals().size(), 1u);
  EXPECT_EQ(main->evals()[0], "location.reload()");
}

TEST_F(ShellWindows, WithoutTrayOrStateNothingIsTouched) {
  auto main = f.make_window("main", "shell.html");
  refresh_sign_out_item(f.app);
  // The fixture has no tray, so refreshing the sign-out item touches no window.
  EXPECT_TRUE(main->calls().empty());
  // Before Shell exists, reopening falls back to window "main".
  AppFixture bare(false);
  auto bare_main = bare.make_window("main", "shell.html");
  refresh_sign_out_item(bare.app);
  std::thread([&] { reopen_window(bare.app); }).join();
  EXPECT_EQ(bare_main->calls(), (std::vector<std::string>{"unminimize", "show", "focus"}));
  // None of these calls emits an event.
  EXPECT_TRUE(bare.platform.emitted().empty());
}

}  // namespace
}  // namespace qlm
