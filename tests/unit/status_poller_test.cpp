// The status poller against a scripted core: the failure count and the
// forced restart, the event cursor, notification texts and their
// de-duplication, the tray state, and the pause toggle.
#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "core/status_poller.h"

namespace qlm::core {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// A core whose answers a test scripts path by path; an unscripted request
// finds nobody listening.
struct ScriptedCore {
  // Each path has its own FIFO queue, and each request pops the front of it. An empty or
  // never-scripted queue answers `CoreError::unavailable()`, which is how the tests model silence
  // from the core.
  std::map<std::string, std::deque<CoreResult<Json>>> answers;
  // Each entry is "METHOD path", in call order. The pause test depends on this order: index 0 is
  // the status poll, index 1 is the event list, and index 2 is the toggle's request.
  std::vector<std::string> requests;
  // Returned by `endpoint_base`. Resetting it means the core has no endpoint. Switching it to
  // another port stands for a restarted core.
  std::optional<std::string> base = "http://127.0.0.1:4100";
  bool ready = true;
  // The poller gets a pointer to this counter through `Deps` and updates it in place. The tests
  // read it after ticking.
  std::atomic<uint32_t> failures{0};
  int kills = 0;
  std::vector<std::string> logs;
  std::vector<std::pair<std::string, std::string>> shown;
  int refreshes = 0;
  int changed = 0;
  // Starts at the clock's epoch and moves only when a test sets it. This lets the tests step
  // through the dedupe window exactly.
  MonoClock::time_point now{};

  // Answers are appended, so several calls for one path are handed out to successive requests in
  // order.
  void answer(const std::string& path, CoreResult<Json> result) { answers[path].push_back(std::move(result)); }
  // Requests are matched on the exact path string, query included. A poller asking for any other
  // limit would find nobody listening.
  void events(const Json& list) { answer("/v1/events/recent?limit=50", list); }
  void status(CoreResult<Json> s) { answer("/v1/status", std::move(s)); }

  StatusPoller::Deps deps() {
    StatusPoller::Deps d;
    // The timeout and cancel token are ignored, and every answer comes back at once.
    d.request = [this](const std::string& method, const std::string& path, std::chrono::milliseconds,
                       const CancelToken&) {
      requests.push_back(method + " " + path);
      auto& queue = answers[path];
      if (queue.empty()) return CoreResult<Json>(CoreError::unavailable());
      auto r = std::move(queue.front());
      queue.pop_front();
      return r;
    };
    // Every lambda captures `this`, so the `ScriptedCore` must outlive any poller built from these
    // `Deps`. The tests declare `core` before the poller for this reason.
    d.endpoint_base = [this] { return base; };
    d.core_ready = [this] { return ready; };
    d.failures = &failures;
    d.kill_core = [this] { ++kills; };
    d.log = [this](std::string_view line) { logs.emplace_back(line); };
    d.notify = [this](const std::string& title, const std::string& body) { shown.emplace_back(title, body); };
    d.now = [this] { return now; };
    return d;
  }

  // A poller on this core whose announcements are counted.
  std::unique_ptr<StatusPoller> poller() {
    auto p = std::make_unique<StatusPoller>(deps());
    // `polled` fires after every tick, whether the poll succeeded or failed, so `refreshes` equals
    // the number of ticks.
    p->polled.connect([this] { ++refreshes; });
    p->pause_changed.connect([this] { ++changed; });
    return p;
  }
};

// Every event built here has the kind "job_finished". `platform` and `account_name` are only added
// when given, so their absence can be tested.
Json event(int64_t id, bool notify, const std::string& message, std::optional<std::string> platform = {},
           std::optional<std::string> account = {}) {
  Json e = {{"id", id}, {"event", "job_finished"}, {"notify", notify}, {"message", message}};
  if (platform) e["platform"] = *platform;
  if (account) e["account_name"] = *account;
  return e;
}

// Collects the notification bodies and checks that every title is the product name, so the tests
// compare bodies alone.
std::vector<std::string> bodies(const ScriptedCore& core) {
  std::vector<std::string> out;
  for (const auto& [title, body] : core.shown) {
    EXPECT_EQ(title, "溪石舟");
    out.push_back(body);
  }
  return out;
}

// Each case queues its status answers and ticks once per answer. Only silence while an endpoint
// exists is counted. For example, "twenty in a row" kills at the 10th tick, resets the count,
// kills again at the 20th, and ends with 2 kills and a count of 0. "nine, answer, nine" resets at
// the answer and ends at 9.
TEST(StatusPoller, UnansweredPollsWhileReadyForceOneRestartAtTheTenth) {
  struct Case {
    const char* name;
    std::vector<CoreResult<Json>> answers;
    bool endpoint;
    int kills;
    uint32_t count_after;
  };
  auto n = [](int count, CoreResult<Json> r) { return std::vector<CoreResult<Json>>(size_t(count), r); };
  auto join = [](std::vector<CoreResult<Json>> a, const std::vector<CoreResult<Json>>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const CoreResult<Json> silent = CoreError::unavailable();
  const CoreResult<Json> answered = Json{{"tray", "green"}};
  const Case cases[] = {
      {"nine then an answer", join(n(9, silent), n(1, answered)), true, 0, 0},
      {"nine, answer, nine", join(join(n(9, silent), n(1, answered)), n(9, silent)), true, 0, 9},
      {"ten in a row", n(10, silent), true, 1, 0},
      {"twenty in a row", n(20, silent), true, 2, 0},
      {"status 500 forever", n(25, CoreError::status(500, Json{{"error", {{"code", "internal"}}}})), true, 0, 0},
      {"unreadable answers", n(25, CoreError::bad_response()), true, 0, 0},
      {"core not ready", n(25, silent), false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCore core;
    // Without an endpoint, 25 silent polls are expected to leave the count at zero and kill
    // nothing.
    if (!c.endpoint) core.base.reset();
    for (const auto& a : c.answers) core.status(a);
    auto poller_ptr = core.poller();
    StatusPoller& poller = *poller_ptr;
    // The event path is never scripted, so each tick's event request also gets `unavailable`. That
    // request must not add to the count.
    for (size_t i = 0; i < c.answers.size(); ++i) poller.tick();
    EXPECT_EQ(core.kills, c.kills);
    // Exactly one log line is expected per kill.
    EXPECT_EQ(core.logs, std::vector<std::string>(size_t(c.kills), "[core] 没有响应，强制重启"));
    EXPECT_EQ(core.failures.load(), c.count_after);
    EXPECT_EQ(core.refreshes, int(c.answers.size()));  // the tray after every poll
  }
}

// A JSON null body is a successful answer and is cached as-is. A 503 error then empties the cache,
// which drops the tray to not connected and unpaused.
TEST(StatusPoller, AFailedPollClearsTheCacheAndANullStatusIsStillAStatus) {
  ScriptedCore core;
  auto poller_ptr = core.poller();
  StatusPoller& poller = *poller_ptr;
  core.status(Json(nullptr));
  poller.tick();
  ASSERT_TRUE(poller.cached_status().has_value());
  EXPECT_TRUE(poller.cached_status()->is_null());
  core.status(CoreError::status(503, nullptr));
  poller.tick();
  EXPECT_FALSE(poller.cached_status().has_value());
  EXPECT_EQ(poller.tray_state(), (TrayState{TrayLevel::NotConnected, false}));
}

// The first list (ids 101–150) only places the cursor at 150. None of its 50 events are shown.
TEST(StatusPoller, TheFirstListOnlySetsTheCursorAndLaterEventsAreNotified) {
  ScriptedCore core;
  auto poller_ptr = core.poller();
  StatusPoller& poller = *poller_ptr;
  Json first = Json::array();
  for (int i = 1; i <= 50; ++i) first.push_back(event(100 + i, true, "旧消息 " + std::to_string(i)));
  core.status(Json::object());
  core.events(first);
  poller.tick();
  EXPECT_TRUE(core.shown.empty());
  EXPECT_EQ(poller.event_cursor(), (EventCursor{*core.base, 150}));

  // Ids 151–154 are appended and the first four removed, leaving ids 105–154. Only ids above 150
  // are new. 151 gets the label prefix; 152's message already starts with its label and is shown
  // unchanged. 153 (notify false) and 154 (blank) are skipped.
  Json later = first;
  later.push_back(event(151, true, "发布成功", "douyin", "青石茶舍"));
  later.push_back(event(152, true, "抖音 · 青石茶舍 需要重新登录", "douyin", "青石茶舍"));
  later.push_back(event(153, false, "不提醒"));
  later.push_back(event(154, true, " \t\n"));
  later.erase(later.begin(), later.begin() + 4);  // still 50 events
  core.status(Json::object());
  core.events(later);
  poller.tick();
  EXPECT_EQ(bodies(core), (std::vector<std::string>{"抖音 · 青石茶舍：发布成功", "抖音 · 青石茶舍 需要重新登录"}));
  EXPECT_EQ(poller.event_cursor()->last_id, 154);  // skipped events still move it
  // Within a tick the event list is requested after the status.
  EXPECT_EQ(core.requests.back(), "GET /v1/events/recent?limit=50");
}

// The steps share one poller, and each checks the whole cursor (base, last id) after one tick. A
// new base, an empty list, or ids below the cursor restart it. A restart only records ids, except
// after an empty list, where later events count as new.
TEST(StatusPoller, TheCursorStartsAgainForANewBaseAnEmptyListOrSmallerIds) {
  struct Step {
    std::string base;
    Json events;
    std::vector<std::string> shown;
    int64_t last_id;
  };
  const std::string a = "http://127.0.0.1:4100";
  const std::string b = "http://127.0.0.1:4200";
  const std::vector<Step> steps = {
      {a, Json::array({event(5, true, "一"), event(6, true, "二")}), {}, 6},
      {a, Json::array({event(6, true, "二"), event(7, true, "三")}), {"三"}, 7},
      // A restarted core on another port: its events are old news.
      {b, Json::array({event(8, true, "四"), event(9, true, "五")}), {}, 9},
      // The core's log was emptied: everything after it is new.
      {b, Json::array(), {}, 0},
      {b, Json::array({event(1, true, "六"), event(2, true, "七")}), {"六", "七"}, 2},
      // Ids went down without an empty list in between: start again.
      {b, Json::array({event(1, true, "八")}), {}, 1},
      // Events without a usable id count as id 0 and move nothing.
      {b, Json::array({Json{{"id", "9"}, {"notify", true}, {"message", "九"}},
                       Json{{"id", 2.5}, {"notify", true}, {"message", "十"}}}),
       {}, 0},
      {b, Json::array({Json{{"notify", true}, {"message", "无编号"}}, event(3, true, "十一")}), {"十一"}, 3},
  };
  ScriptedCore core;
  auto poller_ptr = core.poller();
  StatusPoller& poller = *poller_ptr;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    // The base is set before the tick, so the poller's `endpoint_base` sees the new port during
    // that poll.
    core.base = steps[i].base;
    // Cleared so each step compares only its own notifications.
    core.shown.clear();
    core.status(Json::object());
    core.events(steps[i].events);
    poller.tick();
    EXPECT_EQ(bodies(core), steps[i].shown);
    EXPECT_EQ(poller.event_cursor(), (EventCursor{steps[i].base, steps[i].last_id}));
  }
}

// With the cursor at 4, an unreachable core, an object in place of the array, and a 500 error must
// each leave it at (base, 4).
TEST(StatusPoller, AFailedOrMalformedEventListLeavesTheCursorAlone) {
  ScriptedCore core;
  auto poller_ptr = core.poller();
  StatusPoller& poller = *poller_ptr;
  core.status(Json::object());
  core.events(Json::array({event(4, true, "一")}));
  poller.tick();
  for (CoreResult<Json> bad : {CoreResult<Json>(CoreError::unavailable()), CoreResult<Json>(Json{{"events", 1}}),
                               CoreResult<Json>(CoreError::status(500, nullptr))}) {
    core.status(Json::object());
    core.answer("/v1/events/recent?limit=50", bad);
    poller.tick();
    EXPECT_EQ(poller.event_cursor(), (EventCursor{*core.base, 4}));
  }
  // Failures from the event request are never counted, even when the core is unreachable.
  EXPECT_EQ(core.failures.load(), 0u);  // the event request never counts
}

// The answer carries ids 2–80, but only the first 50 (ids 2–51) are read. All 50 are shown, and
// the cursor comes from the last event read, 51, not from the answer's last id, 80.
TEST(StatusPoller, OnlyTheFirstFiftyEventsOfAnAnswerAreRead) {
  ScriptedCore core;
  auto poller_ptr = core.poller();
  StatusPoller& poller = *poller_ptr;
  core.status(Json::object());
  core.events(Json::array({event(1, true, "一")}));
  poller.tick();
  Json many = Json::array();
  for (int i = 2; i <= 80; ++i) many.push_back(event(i, true, "消息 " + std::to_string(i)));
  core.status(Json::object());
  core.events(many);
  poller.tick();
  EXPECT_EQ(core.shown.size(), 50u);
  EXPECT_EQ(poller.event_cursor()->last_id, 51);
}

// Here `nullopt` means no notification. Known platform ids map to display names, and an unknown
// string id is used as-is. A non-string platform drops the whole label. An account is only used
// together with a string platform. `notify` must be the boolean true, and the message must be a
// non-blank string.
TEST(StatusPoller, NotificationTextsCarryThePlatformLabel) {
  struct Case {
    Json event;
    std::optional<std::string> text;
  };
  auto e = [](Json extra) {
    Json base = {{"id", 1}, {"notify", true}, {"message", "发布成功"}};
    base.update(extra);
    return base;
  };
  const Case cases[] = {
      {e(Json::object()), "发布成功"},
      {e({{"account_name", "小号"}}), "发布成功"},  // an account without a platform is not used
      {e({{"platform", "xiaohongshu"}}), "小红书：发布成功"},
      {e({{"platform", "douyin"}, {"account_name", "青石"}}), "抖音 · 青石：发布成功"},
      {e({{"platform", "kuaishou"}}), "快手：发布成功"},
      {e({{"platform", "weibo"}}), "微博：发布成功"},
      {e({{"platform", "baijiahao"}}), "百家号：发布成功"},
      {e({{"platform", "bilibili"}}), "B站：发布成功"},
      {e({{"platform", "wechat_channels"}}), "视频号：发布成功"},
      {e({{"platform", "wechat_official"}, {"account_name", 7}}), "公众号：发布成功"},
      {e({{"platform", "mastodon"}}), "mastodon：发布成功"},
      {e({{"platform", 3}, {"account_name", "青石"}}), "发布成功"},
      {e({{"platform", "douyin"}, {"message", "抖音发布成功"}}), "抖音发布成功"},
      {e({{"platform", "douyin"}, {"account_name", "青石"}, {"message", "抖音发布成功"}}), "抖音 · 青石：抖音发布成功"},
      {e({{"message", "  留白  "}}), "  留白  "},  // used untrimmed
      {e({{"notify", false}}), std::nullopt},
      {e({{"notify", "true"}}), std::nullopt},
      {e({{"message", "   "}}), std::nullopt},
      {e({{"message", 5}}), std::nullopt},
      {Json::array({1}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(event_notification_text(c.event), c.text) << c.event.dump();
}

// Blank is Unicode White_Space, as for the console's notifications; other
// invisible characters are text.
TEST(StatusPoller, AMessageOfOnlyWhiteSpaceIsNotNotified) {
  // A blank message yields no notification. Any other message is expected back byte for byte.
  const struct {
    const char* message;
    bool blank;
  } cases[] = {
      {"", true},
      {" \t\r\n\v\f", true},
      {"\u3000", true},                  // ideographic space
      {"\u00a0\u00a0", true},            // no-break space
      {"\u202f", true},                  // narrow no-break space
      {"\u2007", true},                  // figure space
      {"\u0085\u1680\u2028\u2029\u205f", true},
      {" \u3000\u00a0\u2000\u200a ", true},
      {"\u200b", false},                 // zero-width space is not white space
      {"\ufeff", false},
      {"\u3000发布成功\u3000", false},
  };
  for (const auto& c : cases) {
    const Json event = {{"id", 1}, {"notify", true}, {"message", c.message}};
    const auto text = event_notification_text(event);
    if (c.blank) {
      EXPECT_FALSE(text) << event.dump();
    } else {
      EXPECT_EQ(text, std::optional<std::string>(c.message)) << event.dump();  // kept untrimmed
    }
  }
}

// Each pass prepends one more ASCII byte. This shifts the offset of the three-byte "舟" in a
// message of over 8000 bytes. The cut text must still fit `kMaxNotificationBytes`, which includes
// the ellipsis.
TEST(StatusPoller, AHugeMessageIsCutAtACharacterBoundary) {
  Json huge = {{"id", 1}, {"notify", true}, {"message", std::string(5000, 'x') + std::string(3000, 'z')}};
  huge["message"] = "舟" + huge["message"].get<std::string>();
  for (int extra = 0; extra < 3; ++extra) {
    huge["message"] = "a" + huge["message"].get<std::string>();
    auto text = event_notification_text(huge);
    ASSERT_TRUE(text);
    EXPECT_LE(text->size(), kMaxNotificationBytes);
    // "…" takes three bytes in UTF-8, hence the last three bytes.
    EXPECT_EQ(text->substr(text->size() - 3), "…");
    // nlohmann's `dump` throws on invalid UTF-8, so a cut through a character would fail here.
    EXPECT_NO_THROW((void)Json(*text).dump());  // still valid UTF-8
  }
}

// The window is 600 seconds from a text's first showing, and repeats do not extend it. "同一条" first
// shows at 0s, is dropped at 3s and 599s, and shows again at 600s, opening a new window. "另一条"
// shown at 599s is dropped at 1198s and shows again at 1199s.
TEST(StatusPoller, RepeatsWithinTenMinutesOfTheFirstShowingAreDropped) {
  ScriptedCore core;
  auto poller_ptr = core.poller();
  StatusPoller& poller = *poller_ptr;
  const auto t0 = core.now;
  struct Step {
    std::chrono::seconds at;
    std::string key;
    bool shown;
  };
  const Step steps[] = {
      {0s, "同一条", true},   {3s, "同一条", false}, {599s, "同一条", false},  // a repeat does not renew
      {599s, "另一条", true}, {600s, "同一条", true}, {1198s, "另一条", false},
      {1199s, "另一条", true}, {1199s, "同一条", false}, {1200s, "同一条", true},
  };
  for (const auto& s : steps) {
    // `dedupe` reads the time through `Deps::now`, so the clock is moved before each call.
    core.now = t0 + s.at;
    EXPECT_EQ(poller.dedupe(s.key), s.shown) << s.at.count() << " " << s.key;
  }
}

// "b" at 1700s prunes "a", which by then is 700s old, past the 600s window. Asking for "b" at
// 1500s, earlier than its own entry, treats the entry's age as 0, so it is dropped.
TEST(StatusPoller, DedupDropsOldEntriesAndToleratesAClockGoingBack) {
  NotifyDedup dedup;
  const MonoClock::time_point t0{} ;
  EXPECT_TRUE(notify_dedupe(dedup, "a", t0 + 1000s));
  EXPECT_TRUE(notify_dedupe(dedup, "b", t0 + 1700s));
  EXPECT_EQ(dedup.shown.size(), 1u);  // "a" aged out
  EXPECT_FALSE(notify_dedupe(dedup, "b", t0 + 1500s));  // an entry from the future is age 0
}

// The empty first list sets the cursor at 0. Ids 1 and 2 are then both new, but their identical
// texts show only once.
TEST(StatusPoller, DuplicateEventTextsWithinOnePollShowOnce) {
  ScriptedCore core;
  auto poller_ptr = core.poller();
  StatusPoller& poller = *poller_ptr;
  core.status(Json::object());
  core.events(Json::array());
  poller.tick();
  core.status(Json::object());
  core.events(Json::array({event(1, true, "同样的话"), event(2, true, "同样的话")}));
  poller.tick();
  EXPECT_EQ(bodies(core), std::vector<std::string>{"同样的话"});
}

// Readiness is checked first. `paused` counts only as the boolean true, or when `state` is
// "paused". `tray` must be exactly "green", "yellow" or "red"; any other value or shape means not
// connected.
TEST(StatusPoller, TrayStateFromTheCachedStatus) {
  struct Case {
    bool ready;
    std::optional<Json> status;
    TrayState expected;
  };
  using L = TrayLevel;
  const Case cases[] = {
      {false, Json{{"tray", "green"}}, {L::NotConnected, false}},
      {true, std::nullopt, {L::NotConnected, false}},
      {true, Json(nullptr), {L::NotConnected, false}},
      {true, Json{{"tray", "green"}}, {L::Online, false}},
      {true, Json{{"tray", "green"}, {"paused", true}}, {L::Online, true}},
      {true, Json{{"tray", "green"}, {"paused", false}, {"state", "paused"}}, {L::Online, true}},
      {true, Json{{"tray", "green"}, {"paused", "true"}}, {L::Online, false}},
      {true, Json{{"tray", "yellow"}, {"paused", true}}, {L::WaitingForYou, true}},
      {true, Json{{"tray", "red"}}, {L::NeedsAttention, false}},
      {true, Json{{"tray", "grey"}}, {L::NotConnected, false}},
      {true, Json{{"tray", "Green"}}, {L::NotConnected, false}},
      {true, Json{{"tray", 0}}, {L::NotConnected, false}},
      {true, Json::object(), {L::NotConnected, false}},
      {true, Json::array({"green"}), {L::NotConnected, false}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tray_level_from_status(c.ready, c.status), c.expected) << (c.status ? c.status->dump() : "none");
}

// After one poll caches the status, `toggle_pause` sends resume if the cached status counts as
// paused, and pause otherwise. Only a successful answer triggers one extra poll and one
// `pause_changed`. A 409 or a silent core triggers neither.
TEST(StatusPoller, PauseToggleFollowsTheCachedStatus) {
  struct Case {
    Json status;
    CoreResult<Json> answer;
    std::string request;
    int polls_after;
  };
  const Case cases[] = {
      {Json{{"tray", "green"}, {"paused", false}, {"state", "paused"}}, Json{{"ok", true}}, "POST /v1/resume", 1},
      {Json{{"tray", "green"}, {"paused", false}}, Json{{"ok", true}}, "POST /v1/pause", 1},
      {Json{{"tray", "green"}, {"paused", true}}, CoreError::status(409, nullptr), "POST /v1/resume", 0},
      {Json{{"tray", "green"}}, CoreError::unavailable(), "POST /v1/pause", 0},
  };
  for (const auto& c : cases) {
    ScriptedCore core;
    auto poller_ptr = core.poller();
    StatusPoller& poller = *poller_ptr;
    core.status(c.status);
    poller.tick();
    const int before = core.refreshes;
    // The answer is scripted under the path part of "METHOD path".
    core.answer(c.request.substr(c.request.find(' ') + 1), c.answer);
    // This status answers the poll that follows a successful toggle.
    core.status(c.status);
    poller.toggle_pause();
    EXPECT_EQ(core.requests[2], c.request);
    EXPECT_EQ(core.refreshes - before, c.polls_after);
    EXPECT_EQ(core.changed, c.polls_after);
  }
}

}  // namespace
}  // namespace qlm::core
