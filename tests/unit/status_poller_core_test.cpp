// The status poller of the application against the stand-in core it
// supervises, with the fake platform's notifier and tray: what the tray shows
// after a poll, which events become notifications, the pause toggle, and the
// forced restart of a core that stops answering.
#include <algorithm>
#include <gtest/gtest.h>

#include "app/entry_points.h"
#include "app/setup.h"
#include "core/http_client.h"
#include "core_test_support.h"
#include "test_support.h"

namespace qlm {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

class PollerOnStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"QLM_CORE_URL", "QLM_CORE_TOKEN", "QLM_STANDIN_MODE", "QLM_STANDIN_NOW"}) env.unset(v);
    env.set("QLM_CORE_BIN", QLM_BIN_DIR "/qlm-core");
    env.set("QLM_STANDIN_PAIRED", "1");
    env.set("QLM_STANDIN_SCENARIO", "empty");
    env.set("QLM_STANDIN_PID_FILE", pid_file().string());
    f = std::make_unique<AppFixture>();
    Subsystems& s = f->sys();
    connect_subsystems(f->app, s);
    platform::RgbaImage picture{kTrayPictureSide, kTrayPictureSide, f->app.config.tray_picture};
    ASSERT_EQ(tray::build_tray(s.tray, picture, tray_actions(f->app)), "");
    s.core.timings.backoff_sleep = [](std::chrono::seconds) { std::this_thread::sleep_for(20ms); };
    supervisor = std::thread([&s] { core::core_supervisor(s.core); });
    ASSERT_TRUE(wait_ready(0));
  }

  void TearDown() override {
    if (f) core::stop_core(sys().core);
    if (supervisor.joinable()) supervisor.join();
  }

  Subsystems& sys() { return f->sys(); }
  std::filesystem::path pid_file() const { return dir.path() / "core.pid"; }
  std::string pid() const {
    std::ifstream in(pid_file());
    std::string p;
    in >> p;
    return p;
  }

  bool wait_ready(uint32_t restarts) {
    return test::wait_until([&] {
      auto st = core::core_snapshot(sys().core);
      return st.phase == core::CorePhase::Ready && st.restarts == restarts;
    });
  }

  // A control call to the stand-in; fails the test when it is refused.
  Json control(const std::string& method, const std::string& path, std::optional<Json> body = std::nullopt) {
    auto r = core::core_request(sys().core, method, path, body, test::kWaitLimit);
    auto* v = std::get_if<Json>(&r);
    EXPECT_TRUE(v) << method << " " << path;
    return v ? *v : Json();
  }
  int64_t post_events(const Json& body) { return control("POST", "/standin/events", body)["last_id"].get<int64_t>(); }

  std::string tooltip() { return f->platform.fake_tray()->state().tooltip; }
  std::vector<std::pair<std::string, std::string>> shown() { return f->platform.notifier_impl.shown(); }

  test::TempDir dir;
  test::EnvGuard env;
  std::unique_ptr<AppFixture> f;
  std::thread supervisor;
};

TEST_F(PollerOnStandIn, TrayNotificationsAndPauseFollowTheCore) {
  core::StatusPoller& poller = sys().poller;
  // Events from before the first poll are old news, even fifty to be notified.
  const int64_t before = post_events({{"event", {{"event", "job_finished"}, {"notify", true}, {"message", "旧消息 {n}"}}},
                                      {"count", 50}});
  poller.tick();
  ASSERT_TRUE(poller.cached_status());
  EXPECT_EQ(tooltip(), "溪石舟 · 这台电脑在线");
  auto icon = f->platform.fake_tray()->state().icon;
  const size_t centre = (44 * 64 + 44) * 4;  // the dot's middle
  EXPECT_EQ(std::vector<uint8_t>(icon.pixels.begin() + centre, icon.pixels.begin() + centre + 4),
            (std::vector<uint8_t>{22, 163, 74, 255}));
  ASSERT_TRUE(poller.event_cursor());
  EXPECT_EQ(poller.event_cursor()->last_id, before);
  EXPECT_TRUE(shown().empty());

  // A new event with a label, one not to be notified, and the same text again.
  const Json douyin = {{"event", "job_finished"}, {"notify", true}, {"platform", "douyin"},
                       {"account_name", "青石茶舍"}, {"message", "视频发布成功"}};
  post_events({{"events", {douyin, {{"event", "job_finished"}, {"notify", false}, {"message", "静默"}}}}});
  poller.tick();
  post_events({{"events", {douyin}}});
  poller.tick();
  EXPECT_EQ(shown(), (std::vector<std::pair<std::string, std::string>>{{"溪石舟", "抖音 · 青石茶舍：视频发布成功"}}));

  // The core's log emptied: ids start again below the cursor, so the next
  // list starts a new one and later events count.
  control("DELETE", "/standin/events");
  poller.tick();
  EXPECT_EQ(poller.event_cursor()->last_id, 0);
  post_events({{"events", {{{"event", "revoked"}, {"notify", true}, {"message", "这台电脑已被移出团队"}}}}});
  poller.tick();
  EXPECT_EQ(shown().size(), 2u);
  EXPECT_EQ(shown().back().second, "这台电脑已被移出团队");

  // The pause item: the core pauses, the tray shows it at once, pages hear.
  poller.toggle_pause();
  EXPECT_EQ(tooltip(), "溪石舟 · 已暂停接收任务");
  EXPECT_TRUE(f->platform.fake_tray()->state().checked["pause"]);
  EXPECT_EQ(control("GET", "/v1/status")["paused"], true);
  bool changed = false;
  for (const auto& e : f->platform.emitted())
    if (e.event == "core://changed" && e.payload.is_null()) changed = true;
  EXPECT_TRUE(changed);
  poller.toggle_pause();
  EXPECT_EQ(tooltip(), "溪石舟 · 这台电脑在线");
  EXPECT_FALSE(f->platform.fake_tray()->state().checked["pause"]);
}

TEST_F(PollerOnStandIn, OnlySilenceCountsAndTheTenthUnansweredPollRestartsTheCore) {
  test::StderrCapture err;
  core::StatusPoller& poller = sys().poller;
  const std::string first_pid = pid();
  const std::string first_base = core::core_endpoint(sys().core)->base_url;
  poller.tick();

  // An error answer means the core is alive: never counted.
  control("POST", "/standin/answers", Json{{"path", "/v1/status"}, {"answer", "error"}, {"status", 500}});
  for (int i = 0; i < 12; ++i) poller.tick();
  EXPECT_EQ(sys().core.status_failures.load(), 0u);
  EXPECT_FALSE(poller.cached_status());
  EXPECT_EQ(tooltip(), "溪石舟 · 这台电脑未连接");
  control("DELETE", "/standin/answers");

  // Nine dropped polls, then an answer: the count starts again.
  control("POST", "/standin/answers", Json{{"path", "/v1/status"}, {"answer", "drop"}, {"times", 9}});
  for (int i = 0; i < 9; ++i) poller.tick();
  EXPECT_EQ(sys().core.status_failures.load(), 9u);
  poller.tick();
  EXPECT_EQ(sys().core.status_failures.load(), 0u);
  EXPECT_EQ(tooltip(), "溪石舟 · 这台电脑在线");

  // Ten in a row: one line, one kill, and the supervisor starts a new core.
  control("POST", "/standin/answers", Json{{"path", "/v1/status"}, {"answer", "drop"}});
  for (int i = 0; i < 10; ++i) poller.tick();
  // The supervisor may already be logging its restart; the poller's own line comes once, first.
  const auto lines = err.core_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "[core] 没有响应，强制重启");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[core] 没有响应，强制重启"), 1);
  ASSERT_TRUE(wait_ready(1));
  EXPECT_NE(pid(), first_pid);
  poller.tick();
  EXPECT_EQ(tooltip(), "溪石舟 · 这台电脑在线");
  // A new base URL: the first list of the new core only sets the cursor.
  ASSERT_TRUE(poller.event_cursor());
  EXPECT_NE(poller.event_cursor()->base_url, first_base);
}

}  // namespace
}  // namespace qlm
