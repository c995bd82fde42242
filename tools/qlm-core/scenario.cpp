// The data sets the stand-in starts with ("demo", "full", "empty"). Every
// time is an offset from the model's clock at seeding, and every id is fixed
// or drawn from the seeded generator, so the same start gives the same data.
#include <algorithm>
#include <utility>

#include "model.hpp"

namespace qlm_core {
namespace {

using namespace std::chrono_literals;

// Messages carried by the seeded waiting tasks and their events: the first goes with
// waiting_for_you, the second with human_verification, and the first is reused in the full
// history.
constexpr const char* kWaitingMessage = "内容已填好，请核对后点「发布」";
constexpr const char* kVerifyMessage = "平台要求验证，请在浏览器里完成";

// Ids of the "full" data set, so tests can name them.
std::string full_id(int n) {
  // The prefix is 24 characters and %012d pads n to twelve digits, so each id has the 36-character
  // shape of a UUID: full_id(11) ends in -000000000011. The 40-byte buffer holds those 36 plus the
  // terminator.
  char buf[40];
  std::snprintf(buf, sizeof buf, "0f5e1a2b-0000-4000-8000-%012d", n);
  return buf;
}

// One seeded account. bound_to names the other device and is empty otherwise; checked_ago is how
// long before seeding the login was last checked, and no value leaves last_checked unset.
struct AccountSeed {
  const char* id;
  const char* platform;
  const char* name;
  const char* local_login;
  const char* binding;
  const char* bound_to;
  std::optional<std::chrono::seconds> checked_ago;
};

// Order matters: seed_tasks and seed_full_history pick accounts by index, so 0 is the xiaohongshu
// account, 1 douyin, 2 weibo and 3 bilibili, with the full set's extras following at 4 to 8.
const std::vector<AccountSeed> kDemoAccounts = {
    {"8c1f5e2a-3b7d-4e9a-a1c2-0d4e6f8a9b10", "xiaohongshu", "青石文化·小红书", "logged_in",
     "this_device", "", 2h},
    {"2d9b7c4e-6a1f-4b3c-8e5d-7f0a1b2c3d4e", "douyin", "青石文化官方抖音", "expiring",
     "this_device", "", 5h},
    {"5e7a9c1b-2d4f-4a6e-b8c0-1e3f5a7b9d2c", "weibo", "青石文化微博", "missing", "none", "",
     std::nullopt},
    {"9a0b1c2d-3e4f-4a5b-9c6d-7e8f9a0b1c2d", "bilibili", "青石文化B站", "logged_in",
     "other_device", "办公室的 MacBook", 26h},
};

// The demo four, then one account in each remaining state.
const std::vector<AccountSeed> kFullExtraAccounts = {
    {"3f6b8d0e-1a2c-4e5f-8a9b-0c1d2e3f4a5b", "kuaishou", "青石文化快手", "expired",
     "this_device", "", 24h},
    {"7c8d9e0f-1a2b-4c3d-9e4f-5a6b7c8d9e0f", "wechat_channels", "青石文化视频号", "logging_in",
     "none", "", std::nullopt},
    {"b1c2d3e4-f5a6-4b7c-8d9e-0f1a2b3c4d5e", "baijiahao", "青石文化百家号", "checking",
     "this_device", "", 72h},
    {"c4d5e6f7-a8b9-4c0d-9e1f-2a3b4c5d6e7f", "wechat_official", "青石文化公众号", "unknown",
     "this_device", "", std::nullopt},
    {"d7e8f9a0-b1c2-4d3e-8f4a-5b6c7d8e9f0a", "douyin", "青石茶舍抖音", "logged_in",
     "other_device", "", 30h},
};

}  // namespace

// Replaces accounts, results and tasks but appends to the event log. tasks_ is left empty here;
// seed_tasks reads scenario_ and indexes accounts_, so it has to run after this.
void Model::seed(const std::string& scenario) {
  scenario_ = scenario;
  accounts_.clear();
  tasks_.clear();
  results_.clear();
  WallTime now = clock_.now();

  auto add_accounts = [&](const std::vector<AccountSeed>& seeds) {
    for (const auto& s : seeds) {
      Account a;
      a.id = s.id;
      a.platform = s.platform;
      a.display_name = s.name;
      a.local_login = s.local_login;
      a.binding = s.binding;
      a.bound_device_name = s.bound_to;
      // For example the douyin seed with 5h gives last_checked five hours before now.
      if (s.checked_ago) a.last_checked = now - *s.checked_ago;
      accounts_.push_back(std::move(a));
    }
  };

  // Any name other than demo and full, such as empty, seeds no accounts or results, only the
  // startup status event at the end.
  if (scenario == "demo") {
    add_accounts(kDemoAccounts);
    // Listed oldest first (98h down to 3h ago), so the job_finished events below are added in time
    // order, each stamped with its result's finish time.
    results_ = {
        {make_id(), "kuaishou", "青石文化快手", "茶园一日：采茶到制茶", "success", now - 98h},
        {make_id(), "weibo", "青石文化微博", "新店开业预告", "manual_required", now - 50h},
        {make_id(), "douyin", "青石文化官方抖音", "一分钟看懂冷泡茶", "failed", now - 26h},
        {make_id(), "xiaohongshu", "青石文化·小红书", "夏日冷泡茶清单", "succeeded", now - 3h},
    };
    for (const auto& r : results_) {
      add_event({{"event", "job_finished"},
                 {"job_id", r.job_id},
                 {"platform", r.platform},
                 {"account_name", r.account_name},
                 {"title", r.title},
                 {"outcome", r.outcome},
                 {"notify", false}},
                r.finished);
    }
  } else if (scenario == "full") {
    add_accounts(kDemoAccounts);
    add_accounts(kFullExtraAccounts);
    for (auto& a : accounts_) {
      // Only the wechat_channels seed starts in logging_in; missing is the state it falls back to
      // once the pending login is cancelled.
      if (a.local_login != "logging_in") continue;
      // Waits for its scan until cancelled, so pictures of the page find it.
      a.login_before = "missing";
      a.login_outcome = "never";
      // Login timing runs on real elapsed time, so the start comes from the steady clock rather
      // than the model's wall clock.
      a.login_started = std::chrono::steady_clock::now();
      a.login_result = "pending";
    }
    seed_full_history(now);
  }
  // Added for every scenario, after any seeded history.
  add_event({{"event", "status"}, {"state_label", "桌面端已启动"}, {"notify", false}});
}

// Results around the 7-day and midnight boundaries, and the events of the
// last week: every kind the panel knows, some without a message, and two it
// shows no line for.
void Model::seed_full_history(WallTime now) {
  // Today's local midnight anchors the day-boundary pair below: result 13 at exactly midnight and
  // result 14 one second before it. Results 19 (exactly 168h ago) and 20 (one second more) do the
  // same for the 7-day edge.
  WallTime midnight = local_midnight(now);
  // Positions in the full account list: 0 xiaohongshu, 1 douyin, 2 weibo, 4 kuaishou, 6 baijiahao.
  // The references stay valid because nothing adds accounts while they are used.
  const Account& xhs = accounts_[0];
  const Account& dy = accounts_[1];
  const Account& wb = accounts_[2];
  const Account& ks = accounts_[4];
  const Account& bjh = accounts_[6];
  // Each call appends with id full_id(n); seed cleared results_ first, so results_[0] is result 11
  // and results_[10] is result 21.
  auto result = [&](int n, const Account& a, const char* title, const char* outcome,
                    WallTime at) {
    results_.push_back({full_id(n), a.platform, a.display_name, title, outcome, at});
  };
  result(11, xhs, "茶具清洁小妙招", "succeeded", now - 5min);
  result(12, dy, "冷泡茶的三种做法", "failed", now - 40min);
  result(13, ks, "早市茶摊探店", "success", midnight);
  result(14, wb, "新店开业预告", "manual_required", midnight - 1s);
  result(15, xhs, "周末茶会报名", "cancelled", now - 48h);
  result(16, dy, "一分钟看懂冷泡茶", "canceled", now - 72h);
  result(17, ks, "茶园一日：采茶到制茶", "manual", now - 96h);
  result(18, bjh, "茶器收藏入门", "timeout", now - 120h);
  result(19, xhs, "夏日冷泡茶清单", "succeeded", now - 168h);
  result(20, dy, "手冲壶选购指南", "failed", now - 168h - 1s);
  result(21, wb, "老茶客的一天", "succeeded", now - 192h);

  std::vector<std::pair<WallTime, Json>> history;
  auto subject = [](const Account& a) {
    return Json{{"platform", a.platform}, {"account_id", a.id}, {"account_name", a.display_name}};
  };
  auto add = [&](WallTime at, Json e) {
    // History events default to notify false; none of the calls below pass a notify of their own.
    if (!e.contains("notify")) e["notify"] = false;
    history.emplace_back(at, std::move(e));
  };
  auto with = [&](const Account& a, Json e) {
    e.update(subject(a));
    return e;
  };
  auto about = [&](const Account& a, const Result& r, Json e) {
    e = with(a, std::move(e));
    e["job_id"] = r.job_id;
    e["title"] = r.title;
    return e;
  };
  // Every result gets job_received twenty minutes before it finished and job_finished at its
  // finish time; for result 11, finished 5min ago, those are 25min and 5min ago. The account is
  // found by display name, which result() copied from an account, so the lookup always matches.
  for (std::size_t i = 0; i < results_.size(); ++i) {
    const Result& r = results_[i];
    const Account& a = *std::find_if(accounts_.begin(), accounts_.end(), [&](const Account& x) {
      return x.display_name == r.account_name;
    });
    add(r.finished - 20min, about(a, r, {{"event", "job_received"}}));
    add(r.finished, about(a, r, {{"event", "job_finished"}, {"outcome", r.outcome}}));
  }
  // Index i here is result 11 + i, following the result() calls above.
  const Result& r11 = results_[0];
  const Result& r15 = results_[4];
  const Result& r16 = results_[5];
  const Result& r17 = results_[6];
  const Result& r18 = results_[7];
  // Paired events sit just before their result's finish: for result 18, finished 120h ago,
  // verification is required 120h15m ago and times out 120h1m ago.
  add(now - 170h, {{"event", "status"}, {"state_label", "桌面端已启动"}});
  add(now - 144h, {{"event", "revoked"}});
  add(now - 144h + 10min, {{"event", "status"},
                           {"state_label", "已连接「青石文化」"},
                           {"message", "已连接「青石文化」，开始接收任务"}});
  add(now - 121h, {{"event", "update_required"}});
  add(r18.finished - 15min, about(bjh, r18, {{"event", "human_verification_required"}}));
  add(r18.finished - 1min, about(bjh, r18, {{"event", "human_verification_timeout"}}));
  add(r17.finished - 15min, about(ks, r17, {{"event", "assisted_publish_waiting"}}));
  add(r17.finished - 1min, about(ks, r17, {{"event", "assisted_publish_timeout"}}));
  add(r16.finished - 15min, about(dy, r16, {{"event", "human_verification_required"}}));
  add(r16.finished - 10min, about(dy, r16, {{"event", "human_verification_resolved"}}));
  add(r15.finished - 1min, about(xhs, r15, {{"event", "job_cancelled"}}));
  add(now - 27h, with(wb, {{"event", "login_started"}}));
  add(now - 27h + 1min, with(wb, {{"event", "login_finished"},
                                  {"ok", false},
                                  {"code", "qr_expired"},
                                  {"message", "二维码过期了，请重新扫码"}}));
  add(now - 24h, with(ks, {{"event", "login_check"}, {"status", "expired"}, {"ok", false}}));
  add(now - 5h, with(dy, {{"event", "login_check"}, {"status", "expiring"}, {"ok", true}}));
  add(now - 2h, with(xhs, {{"event", "login_finished"}, {"ok", true}}));
  add(now - 2h + 1min, with(xhs, {{"event", "login_check"}, {"status", "valid"}, {"ok", true}}));
  add(now - 8min, about(xhs, r11, {{"event", "assisted_publish_waiting"},
                                   {"message", kWaitingMessage}}));
  add(now - 6min, about(xhs, r11, {{"event", "assisted_publish_confirmed"}}));
  // accounts_[5] is the wechat_channels account seeded in logging_in, so this login_started
  // matches its pending login.
  add(now - 2min, with(accounts_[5], {{"event", "login_started"}}));
  add(now - 1min, {{"event", "heartbeat"}});
  add(now - 30s, {{"event", "status"}});
  // stable_sort keeps events with the same time in the order they were added.
  std::stable_sort(history.begin(), history.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [at, e] : history) add_event(std::move(e), at);
}

void Model::seed_tasks() {
  // Deadlines are offsets from one reading of the model's clock: in demo the waiting task is due
  // in 28min and the queued one in 3h.
  WallTime now = clock_.now();
  // Only the two waiting states get a kind and message; other states leave both empty, which the
  // second loop below uses to skip them.
  auto task = [](std::string id, const Account& a, std::string title, std::string state,
                 WallTime deadline) {
    Task t{std::move(id), a.platform, a.id, a.display_name, std::move(title), std::move(state),
           deadline, "", ""};
    if (t.state == "waiting_for_you") {
      t.kind = "assisted_publish";
      t.message = kWaitingMessage;
    } else if (t.state == "human_verification") {
      t.kind = "human_verification_slider";
      t.message = kVerifyMessage;
    }
    return t;
  };
  if (scenario_ == "demo") {
    tasks_ = {
        task(make_id(), accounts_[0], "春季新品开箱：三款茶具实测", "waiting_for_you",
             now + 28min),
        task(make_id(), accounts_[1], "三分钟学会手冲", "queued", now + 3h),
    };
  } else if (scenario_ == "full") {
    // accounts_[7] is the second douyin account; every other task goes to accounts 0 and 1.
    tasks_ = {
        task(full_id(1), accounts_[0], "春季新品开箱：三款茶具实测", "waiting_for_you",
             now + 900s),
        task(full_id(2), accounts_[1], "三分钟学会手冲", "human_verification", now + 300s),
        task(full_id(3), accounts_[0], "茶席布置的五个小技巧", "running", now + 2h),
        task(full_id(4), accounts_[7], "本周上新：桂花乌龙", "queued", now + 3h),
        task(full_id(5), accounts_[0], "夏日冷泡茶清单（二）", "queued", now + 5h),
    };
    tasks_[3].account_name.clear();  // the panel fills it in from the account list
  } else {
    // Empty and any other scenario start with no tasks.
    tasks_.clear();
  }
  // All tasks first get an unnotified job_received; then each waiting task gets a notified event
  // carrying its message, so the full set adds five received events and two waiting ones.
  for (const auto& t : tasks_) add_event(task_event(t, "job_received", false));
  for (const auto& t : tasks_) {
    if (t.kind.empty()) continue;
    // The kind test above leaves only the two waiting states, so anything not waiting_for_you is
    // human_verification.
    Json e = task_event(t,
                        t.state == "waiting_for_you" ? "assisted_publish_waiting"
                                                     : "human_verification_required",
                        true);
    e["message"] = t.message;
    add_event(std::move(e));
  }
}

}  // namespace qlm_core
