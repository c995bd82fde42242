// The console monitor: its pauses, what each cycle does with the probe's
// answer, the probe itself against a loopback server, the switch to window
// "local" and back (also when the two race), and the wake-ups.
#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "auth/sign_in.h"
#include "auth_fakes.h"
#include "base/thread.h"
#include "connectivity/connectivity.h"
#include "connectivity/console_monitor.h"
#include "core/supervisor.h"
#include "core_test_support.h"
#include "platform/fake/fake_platform.h"
#include "settings/settings.h"

namespace qlm::connectivity {
namespace {

using namespace std::chrono_literals;
using namespace qlm::test;
using auth::EntryOutcome;

TEST(Backoff, OutagePausesDoubleToThirtyAndStartOverAfterRecovery) {
  Backoff b;
  std::vector<int64_t> pauses;
  for (int i = 0; i < 6; ++i) pauses.push_back(b.pause(true).count());
  EXPECT_EQ(pauses, (std::vector<int64_t>{3, 6, 12, 24, 30, 30}));
  b.reset();
  EXPECT_EQ(b.pause(true).count(), 3);
  // Online: 30 s, and the outage's sequence is left where it was.
  EXPECT_EQ(b.pause(false).count(), 30);
  EXPECT_EQ(b.pause(true).count(), 6);
}

// A scripted monitor: what the cycles did, in order.
struct Script {
  std::deque<bool> probes;
  std::deque<EntryOutcome> entries;
  std::deque<bool> recoveries;
  bool offline = false;
  std::vector<std::string> events;
  std::atomic<uint32_t> failures{0};

  void run() {
    MonitorSteps steps{
        .probe =
            [this] {
              const bool ok = probes.front();
              probes.pop_front();
              return ok;
            },
        .enter_console =
            [this] {
              events.push_back("enter");
              const auto o = entries.front();
              entries.pop_front();
              return o;
            },
        .fall_back_offline =
            [this] {
              if (!offline) events.push_back("fallback");
              offline = true;
            },
        .recover =
            [this] {
              const bool ok = recoveries.front();
              recoveries.pop_front();
              events.push_back(ok ? "recovered" : "still offline");
              if (ok) offline = false;
              return ok;
            },
        .offline = [this] { return offline; },
        .wait =
            [this](std::chrono::seconds pause) {
              events.push_back(std::to_string(pause.count()));
              return !probes.empty();
            },
    };
    run_monitor(steps, failures);
  }
};

TEST(MonitorCycle, UnreachableAtStartFallsBackAtOnceAndRetriesWithGrowingPauses) {
  Script s;
  s.probes = {false, false, false, false, false, false, true, false, false};
  s.recoveries = {true};
  s.run();
  EXPECT_EQ(s.events, (std::vector<std::string>{"fallback", "3", "6", "12", "24", "30", "30", "recovered", "30",
                                                // one failure while online is tolerated, a second is not
                                                "30", "fallback", "3"}));
  EXPECT_EQ(s.failures.load(), 2u);
}

TEST(MonitorCycle, ReachableAtStartEntersOnceThenOnlyWatches) {
  Script s;
  s.probes = {true, true, false, true, false, false};
  s.entries = {EntryOutcome::Done};
  s.run();
  EXPECT_EQ(s.events, (std::vector<std::string>{"enter", "30", "30", "30", "30", "30", "fallback", "3"}));
}

TEST(MonitorCycle, AnEntryTheServiceCannotAnswerFallsBack) {
  Script s;
  s.probes = {true, true, true};
  s.entries = {EntryOutcome::Unavailable};
  s.recoveries = {false, true};
  s.run();
  // A failed recovery keeps the outage and its growing pause.
  EXPECT_EQ(s.events, (std::vector<std::string>{"enter", "fallback", "3", "still offline", "6", "recovered", "30"}));
}

TEST(MonitorCycle, AKeyringThatCannotTellYetIsAskedAgainSoon) {
  Script s;
  s.probes = {true, true, true, true};
  s.entries = {EntryOutcome::StoreUnavailable, EntryOutcome::StoreUnavailable, EntryOutcome::Done};
  s.run();
  // Not the outage's growing pause: the sign-in page must come within the
  // keyring's short wait.
  EXPECT_EQ(s.events, (std::vector<std::string>{"enter", "2", "enter", "2", "enter", "30", "30"}));
}

// ---- The probe ----

TEST(Probe, AnyAnswerBelow500IsHealthy) {
  std::atomic<int> status{200};
  TestHttpServer server([&](const HttpRequest&, HttpConn& c) { c.send(http_answer(status, "")); });
  const ProbeTarget target{server.base_url() + "/", "Quillmarsh/0.3.6 QuillmarshDesktop/0.3.6"};
  for (int s : {200, 204, 401, 404, 499}) {
    status = s;
    EXPECT_TRUE(probe_console(target, {})) << s;
  }
  for (int s : {500, 503}) {
    status = s;
    EXPECT_FALSE(probe_console(target, {})) << s;
  }
  const auto r = server.requests().back();
  EXPECT_EQ(r.method, "HEAD");
  EXPECT_EQ(r.target, "/");
  EXPECT_EQ(r.headers.at("user-agent"), "Quillmarsh/0.3.6 QuillmarshDesktop/0.3.6");
  EXPECT_FALSE(r.has_header("cookie"));
}

TEST(Probe, RedirectsAreFollowedFiveTimesAtMost) {
  // "/" then "/hop/1" … "/hop/N", each a redirect to the next, the last
  // answering `final`.
  std::atomic<int> hops{0};
  std::atomic<int> final_status{200};
  TestHttpServer server([&](const HttpRequest& r, HttpConn& c) {
    const int at = r.target == "/" ? 0 : std::stoi(r.target.substr(5));
    if (at < hops) {
      c.send(http_answer(302, "", "Location: /hop/" + std::to_string(at + 1) + "\r\n"));
    } else {
      c.send(http_answer(final_status, ""));
    }
  });
  const ProbeTarget target{server.base_url() + "/", "ua"};
  hops = 5;
  EXPECT_TRUE(probe_console(target, {}));
  EXPECT_EQ(server.requests().back().target, "/hop/5");
  hops = 6;
  EXPECT_FALSE(probe_console(target, {}));
  hops = 2;
  final_status = 503;
  EXPECT_FALSE(probe_console(target, {}));
  // A redirect without a place to go is an answer like any other.
  TestHttpServer bare([](const HttpRequest&, HttpConn& c) { c.send(http_answer(302, "")); });
  EXPECT_TRUE(probe_console({bare.base_url() + "/", "ua"}, {}));
}

TEST(Probe, NoAnswerIsAFailure) {
  int port;
  {
    TestHttpServer gone([](const HttpRequest&, HttpConn&) {});
    port = gone.port();
  }
  EXPECT_FALSE(probe_console({"http://127.0.0.1:" + std::to_string(port) + "/", "ua"}, {}));
  // Closed without an answer.
  TestHttpServer silent([](const HttpRequest&, HttpConn&) {});
  EXPECT_FALSE(probe_console({silent.base_url() + "/", "ua"}, {}));
}

// ---- Falling back and coming back ----

struct Shell {
  Shell() {
    set_main_thread_id();  // the test runner's thread is the main thread
    main = make_window(platform, "main", "shell.html");
    sign_in.hooks.show_shell_page = [this] { windows::show_shell_page(windows); };
    sign_in.session.store_sign_in(auth::make_tokens("a1", "r1"));
    auth::WebSession web;
    web.cookie = auth::ServiceCookie();
    web.cookie->name = "qlm_session";
    api.web_sessions.fallback = web;
  }
  // As the monitor and the sign-in call them: off the main thread.
  template <typename F>
  void off_main(F f) {
    std::thread t(f);
    t.join();
  }
  size_t emitted(const std::string& payload) {
    size_t n = 0;
    for (const auto& e : platform.emitted())
      if (e.event == "shell://connectivity" && e.target == "local" && e.payload.dump() == payload) ++n;
    return n;
  }
  bool visible(const char* label) {
    auto w = platform.fake_window(label);
    return w && w->is_visible().value_or(false);
  }

  platform::FakePlatform platform;
  console::ConsoleConfig console = *console::compute_console_config("https://app.quillmarsh.com", "0.3.6");
  core::CoreSupervisor core{"/nonexistent"};
  auth::FakeAuthApi api;
  auth::SignIn sign_in{platform, console, core, api, platform.secrets};
  console::MonitorWake monitor_wake;
  settings::SettingsStore settings{std::nullopt, settings::Settings{}};
  windows::Windows windows{platform, console, settings, monitor_wake, sign_in.pending_route};
  Connectivity c{platform, console, monitor_wake, sign_in, windows};
  std::shared_ptr<platform::FakeWindow> main;
};

TEST(Fallback, OncePerOutageThenBackToMain) {
  Shell s;
  testing::internal::CaptureStderr();
  s.off_main([&] { fall_back_offline(s.c); });
  s.off_main([&] { fall_back_offline(s.c); });
  EXPECT_TRUE(s.windows.offline_fallback.load());
  EXPECT_TRUE(s.windows.main_hidden_by_fallback.load());
  EXPECT_FALSE(s.visible("main"));
  EXPECT_TRUE(s.visible("local"));
  EXPECT_EQ(s.sign_in.view.get(), auth::ShellView::offline());
  EXPECT_EQ(s.emitted(R"({"offline":true})"), 1u);

  s.off_main([&] { EXPECT_TRUE(recover(s.c)); });
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(s.windows.offline_fallback.load());
  EXPECT_FALSE(s.windows.main_hidden_by_fallback.load());
  EXPECT_TRUE(s.visible("main"));
  EXPECT_FALSE(s.visible("local"));
  EXPECT_EQ(s.sign_in.view.get(), auth::ShellView::signed_in());
  EXPECT_EQ(s.emitted(R"({"offline":false})"), 1u);
  EXPECT_EQ(log,
            "[shell] 打不开溪石舟，切到「这台电脑」窗口，后台重试\n"
            "[shell] 溪石舟恢复，回到主窗口\n");
}

TEST(Fallback, AHiddenStartStaysHidden) {
  Shell s;
  s.main->hide();
  s.off_main([&] { fall_back_offline(s.c); });
  EXPECT_FALSE(s.platform.fake_window("local"));
  EXPECT_FALSE(s.windows.main_hidden_by_fallback.load());
  s.off_main([&] { EXPECT_TRUE(recover(s.c)); });
  EXPECT_FALSE(s.visible("main"));
  EXPECT_FALSE(s.platform.fake_window("local"));
  // A window "main" whose state cannot be read is left alone as well.
  Shell t;
  t.main->state().visibility_fails = true;
  t.off_main([&] { fall_back_offline(t.c); });
  EXPECT_TRUE(t.windows.offline_fallback.load());
  EXPECT_FALSE(t.platform.fake_window("local"));
}

TEST(Fallback, ARecoveryWhoseEntryFailsKeepsTheOutage) {
  Shell s;
  s.off_main([&] { fall_back_offline(s.c); });
  s.api.web_sessions.fallback = auth::ApiError::http(503);
  s.off_main([&] { EXPECT_FALSE(recover(s.c)); });
  EXPECT_TRUE(s.windows.offline_fallback.load());
  EXPECT_FALSE(s.visible("main"));
  EXPECT_EQ(s.emitted(R"({"offline":false})"), 0u);
}

// A fallback that has switched the flag but not yet hidden window "main"
// when a recovery completes: the two are serialised, so the application
// never ends up online with "main" hidden.
TEST(Fallback, ARecoveryRacingAFallbackNeverLeavesMainHiddenWhileOnline) {
  Shell s;
  std::thread recovery;
  std::atomic<bool> recovered{false};
  // The fallback asks whether "main" is visible: a recovery runs meanwhile
  // and gets as far as it can before the fallback goes on, that is into the
  // console (its view says so) and up to the switch the fallback holds, or,
  // were the two not serialised, to its end.
  bool raced = false;
  s.main->state().on_is_visible = [&] {
    if (std::exchange(raced, true)) return;
    recovery = std::thread([&] {
      recover(s.c);
      recovered = true;
    });
    EXPECT_TRUE(wait_until([&] { return recovered || s.sign_in.view.get() == auth::ShellView::signed_in(); }));
  };
  s.off_main([&] { fall_back_offline(s.c); });
  recovery.join();
  const bool online = !s.windows.offline_fallback.load();
  EXPECT_TRUE(online);
  EXPECT_TRUE(s.visible("main"));
  EXPECT_FALSE(s.visible("local"));
  EXPECT_FALSE(s.windows.main_hidden_by_fallback.load());
}

// ---- Commands and wake-ups ----

TEST(ConnectivityCommands, StateAndWakeUps) {
  Shell s;
  auto rows = commands(s.c);
  auto run = [&](const char* name) {
    const Command& row = *std::find_if(rows.begin(), rows.end(), [&](const Command& r) { return r.name == name; });
    platform::IpcAnswer answer;
    row.body(Call{Caller{"local", "qlm://localhost/index.html"}, CommandArgs(name, nullptr, false), CancelToken(),
                  [&](platform::IpcAnswer a) { answer = std::move(a); }});
    return std::get<platform::Json>(answer.value).dump();
  };
  EXPECT_EQ(run("connectivity"), R"({"offline":false})");
  s.windows.offline_fallback.store(true);
  EXPECT_EQ(run("connectivity"), R"({"offline":true})");
  // Three calls while the monitor is busy end one pause, not three.
  EXPECT_EQ(run("retry_connect"), "null");
  run("retry_connect");
  run("retry_connect");
  EXPECT_TRUE(s.monitor_wake.wake.wait_for(0ms));
  EXPECT_FALSE(s.monitor_wake.wake.wait_for(0ms));
}

TEST(MonitorThread, FirstCycleFallsBackWhenTheConsoleIsDownAndStopsOnRequest) {
  Shell s;
  std::atomic<int> probes{0};
  s.c.probe = [&](const CancelToken&) {
    ++probes;
    return false;
  };
  testing::internal::CaptureStderr();
  start_console_monitor(s.c);
  EXPECT_TRUE(test::wait_until([&] { return s.windows.offline_fallback.load() && s.visible("local"); }));
  EXPECT_EQ(s.sign_in.view.get(), auth::ShellView::offline());
  // The stop ends the 3 s pause.
  stop_console_monitor(s.c);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(probes.load(), 1);
  EXPECT_EQ(s.c.probe_failures.load(), 1u);
}

}  // namespace
}  // namespace qlm::connectivity
