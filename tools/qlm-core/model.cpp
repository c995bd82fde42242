/*
 * Simulates a desktop publishing core in memory, answering requests about pairing, accounts,
 * tasks, results, reference fetches, settings and a bounded event log, each with a Reply holding
 * JSON or raw bytes. Every Model method that returns a Reply and gets past body parsing locks
 * mutex_ and calls advance() first, so pairing approval or expiry, finished logins, overdue tasks
 * and streamed events are applied lazily at request time, not by a timer. Durations that must run
 * in real time (pairing approval, logins, fetch progress, rate limits) use the steady clock.
 * Timestamps, deadlines and code expiry use Clock, a wall clock that control() can set, freeze and
 * advance. control(), control_account(), add_events() and clear_events() steer the model; they
 * check the whole request before locking, so a refused request changes nothing.
 */
#include "model.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "blobs.hpp"

namespace qlm_core {
namespace {

using namespace std::chrono_literals;

// Cap on the event log: add_event drops the oldest entries beyond it, add_events refuses larger
// batches, and add_stream_events never emits more than this in one catch-up.
constexpr std::size_t kMaxEvents = 1000;
// reference_fetch keeps only this many fetches; when one is dropped from the front, later status,
// image or cancel calls for it answer 404.
constexpr std::size_t kMaxFetches = 64;
// Images reported for each finished fetch; it is also the largest image id reference_image accepts
// and the row count of its colour table.
constexpr int kImagesPerFetch = 3;
// Minimum steady-clock gap between two freshly drawn pairing codes; returning an existing pending
// code is not limited.
constexpr auto kPairRenewSpacing = 2s;
// 32 characters, matching the `% 32` in pair_start; the set has no I, O, 0 or 1.
constexpr const char* kPairAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
// The pairing code is appended to this prefix to build verification_uri in both pair_start and
// pair_json.
constexpr const char* kVerificationBase = "https://app.quillmarsh.com/desktop/pair?code=";
constexpr const char* kTeamName = "青石文化";
// Upper bound, 64 MiB, for the diagnostics_bytes control member.
constexpr std::int64_t kMaxDiagnosticsBytes = 64ll << 20;
// Bounds for event_every_ms in control(); the value 0 is accepted separately and switches the
// stream off.
constexpr std::int64_t kMaxStreamPeriodMs = 3600000;
constexpr std::int64_t kMinStreamPeriodMs = 100;
// Shared by the 409 not_paired reply and by the link line of self_test.
constexpr const char* kNotPaired = "这台电脑还没有连接溪石舟";

// Browser setting values accepted by update_settings; self_test also treats browser_detected as
// usable only when it is one of these.
const std::vector<std::string> kBrowsers = {"auto", "msedge", "chrome", "bundled"};
// Values control_account accepts for an account's local_login.
const std::vector<std::string> kLocalLogins = {"logged_in", "expiring",   "expired", "missing",
                                               "logging_in", "checking", "unknown"};
// Values control_account accepts for an account's binding.
const std::vector<std::string> kBindings = {"this_device", "other_device", "none"};
// Values control() accepts for connection; the labels map in control() has an entry for each of
// them.
const std::vector<std::string> kConnections = {"online", "connecting", "offline", "stopping"};

// Linear search, which is enough for these short lists.
bool one_of(const std::vector<std::string>& set, const std::string& v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// Turns a platform code into its display name for attention messages; an unknown code is returned
// unchanged.
std::string platform_name(const std::string& code) {
  static const std::map<std::string, std::string> names = {
      {"xiaohongshu", "小红书"}, {"douyin", "抖音"},   {"kuaishou", "快手"},
      {"weibo", "微博"},         {"baijiahao", "百家号"}, {"bilibili", "B站"},
      {"wechat_channels", "视频号"}, {"wechat_official", "公众号"}};
  auto it = names.find(code);
  return it == names.end() ? code : it->second;
}

// Also true for an empty string, because all_of over an empty range is true, so parse_object
// treats an empty body like "{}".
bool is_blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx); "a" followed by one 3-byte
// character is 4 bytes and counts as 2. It does not check that the bytes are valid UTF-8.
std::size_t utf8_length(const std::string& s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](unsigned char c) { return (c & 0xC0) != 0x80; }));
}

// Replies shared by many endpoints: an unparseable body, a refused control member, and a call that
// needs pairing.
Reply bad_body() { return error_reply(400, "bad_request", "请求内容无法识别"); }
Reply bad_control(const std::string& what) { return error_reply(400, "bad_control", what); }
Reply not_paired() { return error_reply(409, "not_paired", kNotPaired); }

// Reads an optional boolean member into `value` (left as it is when absent,
// or null where null is allowed); false when the member has another type.
bool read_flag(const Json& obj, const char* key, bool allow_null, bool& value) {
  auto it = obj.find(key);
  if (it == obj.end() || (allow_null && it->is_null())) return true;
  if (!it->is_boolean()) return false;
  value = it->get<bool>();
  return true;
}

// Puts a body into a default Reply; only the body is set, so status, content type and raw keep the
// Reply defaults.
Reply ok_reply(Json body) {
  Reply r;
  r.body = std::move(body);
  return r;
}

// Accepts only plain decimal digits, at most 6 of them, so stol cannot overflow and signs, spaces
// and fractions are refused. Leading zeros pass ("007" gives 7), and max is inclusive. Empty text
// gives nullopt.
std::optional<long> parse_count(const std::string& text, long max) {
  if (text.empty() || text.size() > 6) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
    return std::nullopt;
  long v = std::stol(text);
  if (v > max) return std::nullopt;
  return v;
}

// ASCII-only lowercasing; find_account and focus_job compare ids through it.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Replaces every "{n}" in the event's string members by n.
void number_event(Json& e, std::size_t n) {
  for (auto& [key, value] : e.items()) {
    if (!value.is_string()) continue;
    std::string s = value.get<std::string>();
    // The search resumes after the inserted digits, so "{n}/{n}" with n = 12 becomes "12/12". Only
    // top-level string members change; nested objects and arrays are left as they are.
    for (std::size_t at = s.find("{n}"); at != std::string::npos; at = s.find("{n}", at)) {
      std::string num = std::to_string(n);
      s.replace(at, 3, num);
      at += num.size();
    }
    value = s;
  }
}

}  // namespace

// Builds {"error":{"code","message"}} with the given HTTP status; retry_after, in seconds, is
// added only when given, as pair_start does for 429.
Reply error_reply(int status, const std::string& code, const std::string& message,
                  std::optional<int> retry_after) {
  Json err = {{"code", code}, {"message", message}};
  if (retry_after) err["retry_after"] = *retry_after;
  Reply r;
  r.status = status;
  r.body = {{"error", err}};
  return r;
}

// A blank body counts as an empty object, so endpoints whose members are all optional accept no
// body. The parse runs without exceptions, so malformed JSON comes back discarded; arrays and
// scalars are refused as well.
std::optional<Json> parse_object(const std::string& body) {
  if (is_blank(body)) return Json::object();
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// Splits milliseconds into whole seconds by flooring, so times before the epoch still come out
// right: ms = -1 gives secs = -1 and millis = 999, printed as 1969-12-31T23:59:59.999Z. The output
// is always UTC with a Z suffix.
std::string iso_time(WallTime t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  auto secs = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  int millis = static_cast<int>(((ms % 1000) + 1000) % 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return buf;
}

// Accepts YYYY-MM-DDTHH:MM:SS, an optional fraction after a dot, then either Z or ±HH:MM. A
// missing zone or any trailing text is refused.
std::optional<WallTime> parse_iso_time(const std::string& text) {
  int y, mo, d, h, mi, s, used = 0;
  // Checking the fixed shape first keeps sscanf's %2d from taking a sign or leading space, for
  // example "2024-+1-…".
  const std::string shape = "dddd-dd-ddTdd:dd:dd";
  if (text.size() < shape.size()) return std::nullopt;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return std::nullopt;
  }
  // The length cap bounds the input, and %n equal to 19 confirms that sscanf consumed exactly the
  // date and time part.
  if (text.size() > 40 ||
      std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &used) !=
          6 ||
      used != 19)
    return std::nullopt;
  // Years before 1970 are refused, and so is a leap second of 60.
  if (y < 1970 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59)
    return std::nullopt;
  std::size_t pos = 19;
  long millis = 0;
  // The first three fraction digits become milliseconds and the rest are read but ignored: ".5"
  // gives 500 and ".1234" gives 123. A dot with no digit after it is refused.
  if (pos < text.size() && text[pos] == '.') {
    int scale = 100;
    ++pos;
    std::size_t start = pos;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
      if (scale > 0) millis += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  long offset_minutes = 0;
  std::string zone = text.substr(pos);
  // Z leaves offset_minutes at 0.
  if (zone == "Z") {
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':' &&
             std::isdigit(static_cast<unsigned char>(zone[1])) &&
             std::isdigit(static_cast<unsigned char>(zone[2])) &&
             std::isdigit(static_cast<unsigned char>(zone[4])) &&
             std::isdigit(static_cast<unsigned char>(zone[5]))) {
    long hours = (zone[1] - '0') * 10 + (zone[2] - '0');
    long minutes = (zone[4] - '0') * 10 + (zone[5] - '0');
    if (hours > 23 || minutes > 59) return std::nullopt;
    // "+08:00" gives +480 minutes, which the return subtracts: 12:00+08:00 becomes 04:00Z.
    offset_minutes = (zone[0] == '+' ? 1 : -1) * (hours * 60 + minutes);
  } else {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads tm as UTC, unlike mktime, so the host's time zone plays no part here.
  std::time_t secs = timegm(&tm);
  if (secs == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(secs) - std::chrono::minutes(offset_minutes) +
         std::chrono::milliseconds(millis);
}

// Local midnight days_back days before t's local date. mktime normalises the negative or zero
// tm_mday across month and year ends, and tm_isdst = -1 lets it choose the DST state of that day.
// For example, 15:30 on the 3rd with days_back 7 gives 00:00 on the 27th or so of the month
// before.
WallTime local_midnight(WallTime t, int days_back) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  if (std::chrono::system_clock::from_time_t(secs) > t) --secs;  // to_time_t may round up
  std::tm tm{};
  localtime_r(&secs, &tm);
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_mday -= days_back;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Makes 2 × bytes lowercase hex digits from random_device, one byte per draw. The static mutex
// serialises use of the shared device across threads.
std::string random_hex(std::size_t bytes) {
  static std::mutex mutex;
  static std::random_device device;
  std::lock_guard lock(mutex);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    unsigned v = device() & 0xFF;
    out.push_back(digits[v >> 4]);
    out.push_back(digits[v & 15]);
  }
  return out;
}

// While running, the clock adds the steady time elapsed since the last anchor, so a time set by
// set() or advance() keeps moving forward from there; while frozen it returns the anchor itself.
WallTime Clock::now() const {
  if (frozen_) return anchor_;
  return anchor_ + std::chrono::duration_cast<WallTime::duration>(
                       std::chrono::steady_clock::now() - steady_anchor_);
}

// Re-anchors both clocks together; without the new steady anchor, time already elapsed would be
// added on top of t.
void Clock::set(WallTime t) {
  anchor_ = t;
  steady_anchor_ = std::chrono::steady_clock::now();
}

// Captures the current reading as the anchor before switching, so neither freezing nor unfreezing
// makes the clock jump. Freezing stops it at this instant, and unfreezing resumes from the frozen
// time.
void Clock::freeze(bool frozen) {
  if (frozen == frozen_) return;
  set(now());
  frozen_ = frozen;
}

// Moves the anchor only, so it works whether frozen or running and never touches the steady
// anchor.
void Clock::advance(std::chrono::milliseconds d) { anchor_ += d; }

// Scenario names control() accepts.
bool Model::known_scenario(const std::string& name) {
  return name == "demo" || name == "full" || name == "empty";
}

// Login outcomes accepted by control() and control_account; "never" leaves a login pending in
// advance().
bool Model::known_login_outcome(const std::string& name) {
  return name == "ok" || name == "fail" || name == "bound_elsewhere" || name == "never";
}

// The clock is fixed before seed runs. A paired start sets the pairing fields directly rather than
// through approve_pairing, so it records no approval event, then seeds tasks.
Model::Model(Options options) : options_(std::move(options)) {
  if (options_.frozen_at) {
    clock_.set(*options_.frozen_at);
    clock_.freeze(true);
  }
  seed(options_.scenario);
  if (options_.paired) {
    paired_ = true;
    team_name_ = kTeamName;
    pair_state_ = PairState::approved;
    seed_tasks();
  }
}

// Like random_hex but draws from the model's own rng_; the shown callers hold mutex_ while calling
// it.
std::string Model::make_hex(std::size_t bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    auto v = static_cast<unsigned>(rng_() & 0xFF);
    out.push_back(digits[v >> 4]);
    out.push_back(digits[v & 15]);
  }
  return out;
}

// Formats 16 random bytes as a version-4 UUID: digit 12 is forced to '4', and digit 16 becomes one
// of 8, 9, a or b, picked by the character code mod 4. For example, 'c' (99) gives 3 and so 'b'.
std::string Model::make_id() {
  std::string h = make_hex(16);
  h[12] = '4';
  h[16] = "89ab"[h[16] % 4];
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20, 12);
}

// Ids increase by one and are never reused while the model lives, even as old entries fall off the
// front. An event that has no string ts gets one from `at`, or from the clock when `at` is empty.
void Model::add_event(Json event, std::optional<WallTime> at) {
  event["id"] = next_event_id_++;
  if (!event.contains("ts") || !event["ts"].is_string())
    event["ts"] = iso_time(at.value_or(clock_.now()));
  events_.push_back(std::move(event));
  while (events_.size() > kMaxEvents) events_.pop_front();
}

// Common job fields for task events; account_name is dropped rather than sent empty.
Json Model::task_event(const Task& t, const char* event, bool notify) const {
  Json e = {{"event", event},       {"job_id", t.job_id},
            {"platform", t.platform}, {"account_id", t.account_id},
            {"account_name", t.account_name}, {"title", t.title},
            {"notify", notify}};
  if (t.account_name.empty()) e.erase("account_name");
  return e;
}

// Pairing also clears paused and revoked, emits a notifying status event, and only then seeds
// tasks.
void Model::approve_pairing() {
  paired_ = true;
  paused_ = false;
  revoked_ = false;
  team_name_ = kTeamName;
  pair_state_ = PairState::approved;
  std::string text = std::string("已连接「") + kTeamName + "」";
  add_event({{"event", "status"},
             {"state_label", text},
             {"message", text + "，开始接收任务"},
             {"notify", true}});
  seed_tasks();
}

// Clears pairing, the pending code and the task list. Accounts, results and revoked_ are left
// alone, and callers add their own event.
void Model::drop_pairing() {
  paired_ = false;
  paused_ = false;
  team_name_.clear();
  pair_state_ = PairState::idle;
  user_code_.clear();
  tasks_.clear();
}

// A per-account outcome overrides the model-wide one. bound_elsewhere with rebind set counts as
// success, because the user asked to move the login here. Any failure restores the local_login
// saved when the login started; every outcome other than ok or bound_elsewhere gets the expired-QR
// message.
void Model::finish_login(Account& a, WallTime wall) {
  std::string outcome = a.login_outcome.empty() ? options_.login_outcome : a.login_outcome;
  if (outcome == "bound_elsewhere" && a.login_rebind) outcome = "ok";
  Json e = {{"event", "login_finished"},
            {"platform", a.platform},
            {"account_id", a.id},
            {"account_name", a.display_name},
            {"notify", true}};
  if (outcome == "ok") {
    a.login_result = "succeeded";
    a.login_message = "扫码登录成功";
    a.local_login = "logged_in";
    a.binding = "this_device";
    a.bound_device_name.clear();
    a.last_checked = wall;
    e["ok"] = true;
  } else {
    a.login_result = "failed";
    a.local_login = a.login_before;
    e["ok"] = false;
    if (outcome == "bound_elsewhere") {
      a.binding = "other_device";
      a.login_message = "「" + a.display_name + "」已在「" +
                        (a.bound_device_name.empty() ? "另一台电脑" : a.bound_device_name) +
                        "」上登录，改到这台电脑需要重新扫码确认。";
      e["code"] = "bound_elsewhere";
    } else {
      a.login_message = "二维码过期了，请重新扫码";
      e["code"] = "qr_expired";
    }
  }
  e["message"] = a.login_message;
  add_event(std::move(e));
}

// Applies everything that has come due since the last call.
void Model::advance() {
  // Steady time measures how long pairing and logins have run, so control() clock changes do not
  // speed them up. Wall time decides code expiry, task deadlines and the stream.
  auto now = std::chrono::steady_clock::now();
  auto wall = clock_.now();

  // Expiry is checked before approval, so a code past its expiry is never approved, even if the
  // approval delay has also passed.
  if (pair_state_ == PairState::pending) {
    if (pair_expires_ && wall >= *pair_expires_) {
      pair_state_ = PairState::expired;
      add_event({{"event", "status"}, {"state_label", "配对码已过期"}, {"notify", false}});
    } else if (now - pair_started_ >= options_.pair_approve_after) {
      approve_pairing();
    }
  }

  for (auto& a : accounts_) {
    // A pending login finishes once login_after has passed. The outcome "never" leaves it pending
    // until it is cancelled or changed through control_account.
    if (a.login_result != "pending" || now - a.login_started < options_.login_after) continue;
    std::string outcome = a.login_outcome.empty() ? options_.login_outcome : a.login_outcome;
    if (outcome != "never") finish_login(a, wall);
  }

  // Only tasks waiting for the user or for human verification have deadlines here. When one is
  // overdue it is moved into results as manual_required or failed, and a notifying event is added.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    bool waiting = it->state == "waiting_for_you";
    if ((!waiting && it->state != "human_verification") || wall < it->deadline) {
      ++it;
      continue;
    }
    results_.push_back({it->job_id, it->platform, it->account_name, it->title,
                        waiting ? "manual_required" : "failed", wall});
    Json e = task_event(*it, waiting ? "assisted_publish_timeout" : "human_verification_timeout",
                        true);
    e["message"] = waiting ? "等太久没人点发布，已改为人工发布" : "验证等太久没完成，这个任务没发出去";
    add_event(std::move(e));
    it = tasks_.erase(it);
  }

  // Runs last, so its events come after the ones the steps above add in this same call.
  add_stream_events(wall);
}

// The stream's events due by `wall`, each at its own time; after a long jump
// of the clock only the newest the log can hold.
void Model::add_stream_events(WallTime wall) {
  // Nothing to do while the stream is off or its next event is still in the future.
  if (!stream_every_ || wall < stream_next_) return;
  const auto every = *stream_every_;
  // Counts every event due up to wall, inclusive. With a 1 s period, stream_next_ at 10 s and wall
  // at 12.5 s: 2.5 s / 1 s truncates to 2, plus 1 gives 3 events, stamped 10 s, 11 s and 12 s, and
  // stream_next_ ends at 13 s.
  auto due = static_cast<std::int64_t>((wall - stream_next_) / every) + 1;
  const auto kept = static_cast<std::int64_t>(kMaxEvents);
  // Skips the excess oldest events without making them, but still moves the schedule and the count
  // forward, so numbering and times stay as if all were made. 1500 due gives 500 skipped and
  // events numbered 501 to 1500.
  if (due > kept) {
    stream_next_ += every * (due - kept);
    stream_count_ += due - kept;
    due = kept;
  }
  // A cycle of lines of every level the log page shows.
  static const Json kCycle[] = {
      {{"event", "job_received"}, {"title", "事件流第 {n} 条"}},
      {{"event", "job_finished"}, {"title", "事件流第 {n} 条"}, {"outcome", "succeeded"}},
      {{"event", "login_check"}, {"status", "expiring"}, {"ok", true}},
      {{"event", "job_finished"}, {"title", "事件流第 {n} 条"}, {"outcome", "failed"}},
  };
  for (std::int64_t i = 0; i < due; ++i) {
    ++stream_count_;
    // The running count selects the cycle entry, so the sequence carries on across calls and clock
    // jumps; count 1 picks the first entry.
    Json e = kCycle[static_cast<std::size_t>(stream_count_ - 1) % std::size(kCycle)];
    e["platform"] = "xiaohongshu";
    e["account_name"] = "事件流账号";
    e["notify"] = false;
    number_event(e, static_cast<std::size_t>(stream_count_));
    // Each event is stamped with its own due time, not the moment the request arrived.
    add_event(std::move(e), stream_next_);
    stream_next_ += every;
  }
}

// The request id is lowercased before the exact comparison, so a stored id matches whatever case
// the caller used as long as it is stored in lowercase.
Model::Account* Model::find_account(const std::string& id) {
  std::string wanted = lower(id);
  for (auto& a : accounts_)
    if (a.id == wanted) return &a;
  return nullptr;
}

// Empty while unpaired; it lists only expired logins bound to this device.
Json Model::attention_json() const {
  Json list = Json::array();
  if (!paired_) return list;
  for (const auto& a : accounts_) {
    if (a.binding == "this_device" && a.local_login == "expired") {
      list.push_back({{"code", "login_expired"},
                      {"account_id", a.id},
                      {"message", platform_name(a.platform) + " · " + a.display_name +
                                      " 的登录已过期，请重新扫码"}});
    }
  }
  return list;
}

// A task appears here only when its kind is set; the list is empty while unpaired.
Json Model::waiting_json() const {
  Json list = Json::array();
  if (!paired_) return list;
  for (const auto& t : tasks_) {
    if (t.kind.empty()) continue;
    list.push_back({{"job_id", t.job_id},
                    {"platform", t.platform},
                    {"account_name", t.account_name},
                    {"title", t.title},
                    {"message", t.message},
                    {"kind", t.kind},
                    {"deadline_at", iso_time(t.deadline)}});
  }
  return list;
}

// Order of precedence: revoked, then unpaired or pairing, then any connection other than online,
// then update required, then paused or online.
std::string Model::state_text() const {
  if (revoked_) return "revoked";
  if (!paired_) return pair_state_ == PairState::pending ? "pairing" : "unpaired";
  if (connection_ != "online") return connection_;
  if (update_required_) return "update_required";
  return paused_ ? "paused" : "online";
}

// The tray is grey when unpaired or not online. Otherwise it is red for a required update or any
// attention item, yellow when something is waiting, and green when nothing is.
Json Model::status_json() const {
  Json attention = attention_json();
  Json waiting = waiting_json();
  std::string tray;
  if (!paired_ || connection_ != "online") {
    tray = "grey";
  } else {
    tray = update_required_ || !attention.empty() ? "red" : !waiting.empty() ? "yellow" : "green";
  }
  // paused, update_required, team and device are reported only while paired, so an unpaired model
  // shows them as false or null.
  Json device = nullptr, team = nullptr;
  if (paired_) {
    team = {{"name", team_name_}};
    device = {{"name", options_.device_name}};
  }
  return {{"state", state_text()},
          {"tray", tray},
          {"paused", paired_ && paused_},
          {"update_required", paired_ && update_required_},
          {"team", team},
          {"device", device},
          {"attention", attention},
          {"waiting_for_you", waiting},
          {"app_version", options_.app_version ? Json(*options_.app_version) : Json(nullptr)},
          {"core_version", "0.0.0-standin"}};
}

Reply Model::status() {
  std::lock_guard lock(mutex_);
  advance();
  return ok_reply(status_json());
}

// The default limit is 50 and the allowed range 0 to 1000. It returns the newest n events, oldest
// first: with ids 1 to 1000 held and limit 3, the result is 998, 999, 1000. Limit 0 gives an empty
// list.
Reply Model::events_recent(const std::optional<std::string>& limit_param) {
  std::lock_guard lock(mutex_);
  advance();
  long limit = 50;
  if (limit_param) {
    auto parsed = parse_count(*limit_param, 1000);
    if (!parsed) return error_reply(400, "bad_request", "limit 应为 0 到 1000 的整数");
    limit = *parsed;
  }
  Json list = Json::array();
  std::size_t n = std::min(events_.size(), static_cast<std::size_t>(limit));
  for (auto it = events_.end() - static_cast<std::ptrdiff_t>(n); it != events_.end(); ++it)
    list.push_back(*it);
  return ok_reply(list);
}

// Refused while unpaired. Setting the same value again adds no event and just reports the current
// state.
Reply Model::set_paused(bool paused) {
  std::lock_guard lock(mutex_);
  advance();
  if (!paired_) return not_paired();
  if (paused_ != paused) {
    paused_ = paused;
    add_event({{"event", "status"},
               {"state_label", paused ? "已暂停接收任务" : "继续接收任务"},
               {"notify", false}});
  }
  return ok_reply({{"ok", true}, {"paused", paused_}});
}

// The names array is indexed by the enum value, so it must follow PairState's declaration order.
// The code, URI and expiry are shown only while a code is pending or has expired.
Json Model::pair_json() const {
  static const char* names[] = {"idle", "pending", "approved", "expired"};
  Json j = {{"state", names[static_cast<int>(pair_state_)]},
            {"user_code", nullptr},
            {"verification_uri", nullptr},
            {"expires_at", nullptr},
            {"message", nullptr},
            {"error_code", nullptr}};
  if (pair_state_ == PairState::pending || pair_state_ == PairState::expired) {
    j["user_code"] = user_code_;
    j["verification_uri"] = kVerificationBase + user_code_;
    if (pair_expires_) j["expires_at"] = iso_time(*pair_expires_);
  }
  if (pair_state_ == PairState::expired) j["message"] = "配对码已过期，换一个新的再试。";
  return j;
}

Reply Model::pairing() {
  std::lock_guard lock(mutex_);
  advance();
  return ok_reply(pair_json());
}

// The body is checked before locking; a null renew counts as false. Without renew, a pending code
// is returned again with no rate limit. Drawing a new code is limited by kPairRenewSpacing, and
// retry_after rounds the remaining time up: 0.5 s after the last draw, 1.5 s are left, so it
// answers 2.
Reply Model::pair_start(const std::string& body) {
  auto req = parse_object(body);
  if (!req) return bad_body();
  bool renew = false;
  if (!read_flag(*req, "renew", true, renew)) return bad_body();

  std::lock_guard lock(mutex_);
  advance();
  if (paired_) return error_reply(409, "already_paired", "这台电脑已经连接溪石舟");
  auto now = std::chrono::steady_clock::now();
  bool reuse = pair_state_ == PairState::pending && !renew;
  if (!reuse) {
    if (last_pair_start_ && now - *last_pair_start_ < kPairRenewSpacing) {
      return error_reply(429, "rate_limited", "换配对码太频繁了，请稍后再试",
                         static_cast<int>(std::chrono::ceil<std::chrono::seconds>(
                                              kPairRenewSpacing - (now - *last_pair_start_))
                                              .count()));
    }
    last_pair_start_ = now;
    revoked_ = false;
    user_code_.clear();
    // Eight characters drawn from rng_.
    for (int i = 0; i < 8; ++i) user_code_.push_back(kPairAlphabet[rng_() % 32]);
    pair_state_ = PairState::pending;
    pair_started_ = now;
    pair_expires_.reset();
    // Expiry runs on the controllable wall clock, so control() can make a code expire by advancing
    // time. A lifetime of zero or less means no expiry, and expires_at is then null.
    if (options_.pair_code_lifetime.count() > 0) pair_expires_ = clock_.now() + options_.pair_code_lifetime;
    add_event({{"event", "status"}, {"state_label", "等待在控制台里允许这台电脑"},
               {"notify", false}});
  }
  return ok_reply({{"state", "pending"},
                   {"user_code", user_code_},
                   {"verification_uri", kVerificationBase + user_code_},
                   {"expires_at", pair_expires_ ? Json(iso_time(*pair_expires_)) : Json()}});
}

// Unlike renew, a null remove_local_logins is refused: with allow_null false, read_flag treats
// null as a wrong type.
Reply Model::unpair(const std::string& body) {
  auto req = parse_object(body);
  if (!req) return bad_body();
  bool remove = false;
  if (!read_flag(*req, "remove_local_logins", false, remove)) return bad_body();

  std::lock_guard lock(mutex_);
  advance();
  if (!paired_) return not_paired();
  drop_pairing();
  // Only logins bound to this device are removed; accounts bound elsewhere or unbound stay as they
  // are.
  if (remove) {
    for (auto& a : accounts_) {
      if (a.binding != "this_device") continue;
      a.local_login = "missing";
      a.binding = "none";
      a.login_result.clear();
    }
  }
  add_event({{"event", "status"}, {"state_label", "已断开这台电脑"}, {"notify", false}});
  return ok_reply({{"ok", true}, {"removed_local_logins", remove}});
}

Json Model::account_json(const Account& a) const {
  // The name of the other device is reported only when the account is bound elsewhere and the name
  // is known; otherwise it is null.
  bool elsewhere = a.binding == "other_device" && !a.bound_device_name.empty();
  return {{"account_id", a.id},
          {"platform", a.platform},
          {"display_name", a.display_name},
          {"local_login", a.local_login},
          {"binding", a.binding},
          {"bound_device_name", elsewhere ? Json(a.bound_device_name) : Json(nullptr)},
          {"last_checked_at", a.last_checked ? Json(iso_time(*a.last_checked)) : Json(nullptr)}};
}

Reply Model::accounts() {
  std::lock_guard lock(mutex_);
  advance();
  Json list = Json::array();
  for (const auto& a : accounts_) list.push_back(account_json(a));
  return ok_reply({{"accounts", list}});
}

// A bad body comes before 404, and 404 before not_paired. A login bound to another device needs
// rebind. login_before keeps the current state, which finish_login or a cancel restores on
// failure.
Reply Model::account_login(const std::string& id, const std::string& body) {
  auto req = parse_object(body);
  if (!req) return bad_body();
  bool rebind = false;
  if (!read_flag(*req, "rebind", true, rebind)) return bad_body();

  std::lock_guard lock(mutex_);
  advance();
  Account* a = find_account(id);
  if (!a) return error_reply(404, "not_found", "找不到这个账号");
  if (!paired_) return not_paired();
  if (a->local_login == "logging_in")
    return error_reply(409, "login_in_progress", "已经打开了登录页，请在窗口里扫码");
  if (a->binding == "other_device" && !rebind) {
    return error_reply(409, "bound_elsewhere",
                       "「" + a->display_name + "」目前在「" +
                           (a->bound_device_name.empty() ? "另一台电脑" : a->bound_device_name) +
                           "」上登录。");
  }
  a->login_before = a->local_login;
  a->login_rebind = rebind;
  a->local_login = "logging_in";
  a->login_started = std::chrono::steady_clock::now();
  a->login_result = "pending";
  a->login_message.clear();
  add_event({{"event", "login_started"},
             {"platform", a->platform},
             {"account_id", a->id},
             {"account_name", a->display_name},
             {"notify", false}});
  return ok_reply({{"ok", true}, {"account_id", a->id}, {"status", "pending"}});
}

Reply Model::account_login_status(const std::string& id) {
  std::lock_guard lock(mutex_);
  advance();
  Account* a = find_account(id);
  if (!a) return error_reply(404, "not_found", "找不到这个账号");
  // An account that never started a login, or whose result was cleared, reports idle. Statuses
  // other than those listed get a null message.
  std::string status = a->login_result.empty() ? "idle" : a->login_result;
  Json message = nullptr;
  if (status == "pending") message = "请在打开的窗口里扫码";
  if (status == "succeeded" || status == "failed") message = a->login_message;
  if (status == "cancelled") message = "已取消扫码登录";
  return ok_reply({{"account_id", a->id},
                   {"status", status},
                   {"local_login", a->local_login},
                   {"message", message}});
}

// Only a pending login can be cancelled; otherwise it still answers ok with cancelled false, so
// repeating the call is harmless.
Reply Model::account_login_cancel(const std::string& id) {
  std::lock_guard lock(mutex_);
  advance();
  Account* a = find_account(id);
  if (!a) return error_reply(404, "not_found", "找不到这个账号");
  bool cancelled = a->login_result == "pending";
  if (cancelled) {
    a->login_result = "cancelled";
    a->local_login = a->login_before;
    add_event({{"event", "login_finished"},
               {"platform", a->platform},
               {"account_id", a->id},
               {"account_name", a->display_name},
               {"ok", false},
               {"code", "cancelled"},
               {"message", "已取消扫码登录"},
               {"notify", false}});
  }
  return ok_reply({{"ok", true}, {"cancelled", cancelled}});
}

// It refuses logins bound elsewhere, busy, or absent, then maps local_login to a check status.
// Only last_checked changes; local_login stays as it is, and only an expired result notifies.
Reply Model::account_recheck(const std::string& id) {
  std::lock_guard lock(mutex_);
  advance();
  Account* a = find_account(id);
  if (!a) return error_reply(404, "not_found", "找不到这个账号");
  if (a->binding == "other_device") {
    return error_reply(409, "bound_elsewhere",
                       "「" + a->display_name + "」目前不在这台电脑上登录。");
  }
  if (a->local_login == "logging_in")
    return error_reply(409, "login_in_progress", "正在扫码登录，稍后再检查");
  if (a->local_login == "checking")
    return error_reply(409, "check_in_progress", "正在检查这个账号，请稍等");
  if (a->local_login == "missing")
    return error_reply(409, "not_logged_in", "这个账号还没有在这台电脑上登录");
  // An unknown login stays unknown: the platform did not say.
  std::string status = a->local_login == "logged_in"  ? "valid"
                       : a->local_login == "expiring" ? "expiring"
                       : a->local_login == "expired"  ? "expired"
                                                      : "unknown";
  a->last_checked = clock_.now();
  Json event = {{"event", "login_check"},
                {"platform", a->platform},
                {"account_id", a->id},
                {"account_name", a->display_name},
                {"status", status},
                {"ok", status == "valid" || status == "expiring"},
                {"notify", status == "expired"}};
  if (status == "expired") event["message"] = "登录已过期，请重新扫码";
  add_event(std::move(event));
  return ok_reply({{"status", status}, {"checked_at", iso_time(*a->last_checked)}});
}

// Succeeds even when the login is already missing, and adds an event each time.
Reply Model::account_remove_local_login(const std::string& id) {
  std::lock_guard lock(mutex_);
  advance();
  Account* a = find_account(id);
  if (!a) return error_reply(404, "not_found", "找不到这个账号");
  if (a->binding == "other_device")
    return error_reply(409, "bound_elsewhere", "这个账号的登录不在这台电脑上");
  if (a->local_login == "logging_in")
    return error_reply(409, "login_in_progress", "正在扫码登录，请先取消");
  a->local_login = "missing";
  a->binding = "none";
  a->login_result.clear();
  add_event({{"event", "status"},
             {"platform", a->platform},
             {"account_id", a->id},
             {"account_name", a->display_name},
             {"state_label", "已移除这台电脑上的登录"},
             {"notify", false}});
  return ok_reply({{"ok", true}});
}

Json Model::task_json(const Task& t) const {
  Json j = {{"job_id", t.job_id},         {"platform", t.platform}, {"account_id", t.account_id},
            {"account_name", t.account_name}, {"title", t.title},   {"state", t.state},
            {"deadline_at", iso_time(t.deadline)}};
  if (t.account_name.empty()) j.erase("account_name");
  return j;
}

Json Model::result_json(const Result& r) const {
  return {{"job_id", r.job_id},
          {"platform", r.platform},
          {"account_name", r.account_name},
          {"title", r.title},
          {"outcome", r.outcome},
          {"finished_at", iso_time(r.finished)}};
}

// Empty while unpaired, even though tasks_ is cleared on unpairing anyway.
Reply Model::tasks() {
  std::lock_guard lock(mutex_);
  advance();
  Json list = Json::array();
  if (paired_)
    for (const auto& t : tasks_) list.push_back(task_json(t));
  return ok_reply({{"tasks", list}});
}

// "The last N days" counts whole local days back from today's midnight, so
// the answer reaches a little further back than N times 24 hours; the panel
// draws the exact line itself.
Reply Model::results(const std::optional<std::string>& days_param) {
  // Default 7 days; 0 and anything above 365 are refused. At 15:30 with days = 1, since is
  // yesterday's midnight, about 39.5 hours back. Results stamped after now are left out.
  std::lock_guard lock(mutex_);
  advance();
  long days = 7;
  if (days_param) {
    auto parsed = parse_count(*days_param, 365);
    if (!parsed || *parsed < 1) return error_reply(400, "bad_request", "days 应为 1 到 365 的整数");
    days = *parsed;
  }
  auto now = clock_.now();
  auto since = local_midnight(now, static_cast<int>(days));
  std::vector<const Result*> picked;
  if (paired_)
    for (const auto& r : results_)
      if (r.finished >= since && r.finished <= now) picked.push_back(&r);
  // Newest first; the sort is stable, so results with equal finish times keep the order they were
  // recorded in.
  std::stable_sort(picked.begin(), picked.end(),
                   [](const Result* a, const Result* b) { return a->finished > b->finished; });
  Json list = Json::array();
  for (const Result* r : picked) list.push_back(result_json(*r));
  return ok_reply({{"results", list}});
}

// The id is compared lowercased. A queued task answers 409, and a task in any other state answers
// ok; unpaired and unknown ids both answer 404.
Reply Model::focus_job(const std::string& id) {
  std::lock_guard lock(mutex_);
  advance();
  if (paired_) {
    for (const auto& t : tasks_) {
      if (t.job_id != lower(id)) continue;
      if (t.state == "queued")
        return error_reply(409, "busy", "这个任务还在排队，轮到它时会自动打开发布页");
      return ok_reply({{"ok", true}});
    }
  }
  return error_reply(404, "not_found", "找不到这个任务，可能已经结束");
}

// Cancelled wins; otherwise the phase comes from real elapsed time: under 1 s pending, under 3 s
// running, then done. Clock control does not affect it.
std::string Model::fetch_state(const Fetch& f, SteadyTime now) const {
  if (f.cancelled) return "cancelled";
  auto elapsed = now - f.started;
  if (elapsed < 1s) return "pending";
  if (elapsed < 3s) return "running";
  return "done";
}

// Input must be a non-blank string of at most 5000 code points. The fetch id is 32 hex characters
// from rng_.
Reply Model::reference_fetch(const std::string& body) {
  auto req = parse_object(body);
  if (!req || !req->contains("input") || !(*req)["input"].is_string()) return bad_body();
  std::string input = (*req)["input"].get<std::string>();
  if (is_blank(input) || utf8_length(input) > 5000)
    return error_reply(400, "invalid_input", "请输入要查找的链接或文字（不超过 5000 字）");

  std::lock_guard lock(mutex_);
  advance();
  Fetch f{make_hex(16), input, std::chrono::steady_clock::now()};
  fetches_.push_back(f);
  while (fetches_.size() > kMaxFetches) fetches_.pop_front();
  return ok_reply({{"fetch_id", f.id}, {"status", "pending"}});
}

Reply Model::reference_status(const std::string& fetch_id) {
  std::lock_guard lock(mutex_);
  advance();
  auto now = std::chrono::steady_clock::now();
  for (const auto& f : fetches_) {
    if (f.id != fetch_id) continue;
    std::string state = fetch_state(f, now);
    Json j = {{"fetch_id", f.id}, {"status", state}, {"images", Json::array()}};
    if (state == "running") j["progress"] = 0.5;
    if (state == "done") {
      std::string input = f.input;
      // The title is built from the input with spaces, tabs and line breaks trimmed from both
      // ends.
      input.erase(0, input.find_first_not_of(" \t\r\n"));
      input.erase(input.find_last_not_of(" \t\r\n") + 1);
      // A title takes at most 60 bytes. If byte 60 falls inside a multibyte character, the cut
      // moves back to that character's first byte: a 3-byte character starting at byte 59 makes
      // the cut 59.
      std::size_t cut = std::min<std::size_t>(input.size(), 60);
      while (cut > 0 && cut < input.size() &&
             (static_cast<unsigned char>(input[cut]) & 0xC0) == 0x80)
        --cut;  // never cut a character in half
      std::string head = input.substr(0, cut);
      j["title"] = "参考：" + head;
      j["text"] = "这是离线替身服务生成的参考内容。";
      j["progress"] = 1.0;
      for (int n = 1; n <= kImagesPerFetch; ++n) {
        j["images"].push_back({{"image_id", std::to_string(n)},
                               {"content_type", "image/png"},
                               {"width", 64},
                               {"height", 64}});
      }
    }
    return ok_reply(j);
  }
  return error_reply(404, "not_found", "找不到这次查找");
}

// A fetch still in progress answers 409; a cancelled fetch or a bad image id answers 404. The id
// must be 1 to kImagesPerFetch with no leading zero, since parse_count would take "01". Each id
// picks its own row of two colours.
Reply Model::reference_image(const std::string& fetch_id, const std::string& image_id) {
  static const std::uint32_t colours[kImagesPerFetch][2] = {
      {0x2F6F4E, 0xE8F1EC}, {0xB5562A, 0xF6E7DC}, {0x2A4DB5, 0xDDE4F7}};
  std::lock_guard lock(mutex_);
  advance();
  auto now = std::chrono::steady_clock::now();
  for (const auto& f : fetches_) {
    if (f.id != fetch_id) continue;
    std::string state = fetch_state(f, now);
    if (state == "pending" || state == "running")
      return error_reply(409, "not_ready", "图片还没有准备好");
    auto n = parse_count(image_id, kImagesPerFetch);
    if (state != "done" || !n || *n < 1 || image_id[0] == '0') break;
    Reply r;
    r.content_type = "image/png";
    r.raw = make_png(64, 64, colours[*n - 1][0], colours[*n - 1][1]);
    return r;
  }
  return error_reply(404, "not_found", "找不到这张图");
}

// A fetch is marked cancelled whatever its phase, including done, and repeating the call still
// answers ok.
Reply Model::reference_cancel(const std::string& fetch_id) {
  std::lock_guard lock(mutex_);
  advance();
  for (auto& f : fetches_) {
    if (f.id != fetch_id) continue;
    f.cancelled = true;
    return ok_reply({{"ok", true}, {"fetch_id", f.id}, {"status", "cancelled"}});
  }
  return error_reply(404, "not_found", "找不到这次查找");
}

Json Model::settings_json() const {
  return {{"max_concurrency", settings_.max_concurrency},
          {"browser", settings_.browser},
          {"browser_detected", browser_detected_ ? Json(*browser_detected_) : Json(nullptr)},
          {"cache_limit_gb", settings_.cache_limit_gb},
          {"cache_used_bytes", cache_used_bytes_ ? Json(*cache_used_bytes_) : Json(nullptr)}};
}

// The package holds status, the whole event log and settings, each as indented JSON, and the file
// is written in options_.diagnostics_dir.
Reply Model::diagnostics() {
  std::lock_guard lock(mutex_);
  advance();
  Json events = Json::array();
  for (const auto& e : events_) events.push_back(e);
  std::vector<std::pair<std::string, std::string>> entries = {
      {"status.json", status_json().dump(2)},
      {"events.json", events.dump(2)},
      {"settings.json", settings_json().dump(2)}};
  // A package of a chosen size: a filler entry makes up the difference.
  if (diagnostics_bytes_) {
    // Measures the package with an empty filler, then fills it with the target minus that size in
    // zero bytes: a 1000-byte target and a 300-byte base give 700. When the target is not above
    // the base, the filler is dropped.
    entries.emplace_back("padding.bin", "");
    auto base = static_cast<std::int64_t>(make_zip(entries).size());
    if (*diagnostics_bytes_ > base)
      entries.back().second.assign(static_cast<std::size_t>(*diagnostics_bytes_ - base), '\0');
    else
      entries.pop_back();
  }
  std::string zip = make_zip(entries);

  char stamp[32];
  std::time_t t = std::chrono::system_clock::to_time_t(clock_.now());
  std::tm tm{};
  localtime_r(&t, &tm);
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  // The local timestamp comes from the controllable clock. The pid and per-model counter keep
  // names distinct when several packages are made within one second.
  std::string path = options_.diagnostics_dir + "/qlm-diagnostics-" + stamp + "-" +
                     std::to_string(getpid()) + "-" + std::to_string(++diagnostics_count_) +
                     ".zip";
  // O_EXCL: never write through a name someone else prepared in a shared /tmp.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return error_reply(500, "diagnostics_failed",
                       std::string("没能写出诊断包：") + std::strerror(errno));
  }
  // Loops over partial writes and retries after EINTR. On any other failure, or a write of zero
  // bytes, the partial file is removed; errno is saved first because close and unlink may change
  // it.
  std::size_t done = 0;
  while (done < zip.size()) {
    ssize_t n = ::write(fd, zip.data() + done, zip.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return error_reply(500, "diagnostics_failed",
                         std::string("没能写出诊断包：") + std::strerror(err));
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return ok_reply({{"path", path}, {"size_bytes", zip.size()}});
}

// The checks follow the model: no browser found, not paired or not online,
// and logins that ran out each fail their check.
Reply Model::self_test() {
  std::lock_guard lock(mutex_);
  advance();
  // The browser check passes only when a browser was detected and its name is one of the setting
  // values.
  bool browser = browser_detected_ && one_of(kBrowsers, *browser_detected_);
  auto expired = std::count_if(accounts_.begin(), accounts_.end(), [](const Account& a) {
    return a.binding == "this_device" && a.local_login == "expired";
  });
  std::string link = !paired_                  ? kNotPaired
                     : connection_ != "online" ? "连不上溪石舟，请检查网络"
                                               : "已连接溪石舟";
  Json checks = Json::array({
      {{"ok", true}, {"message", "后台服务运行正常"}},
      {{"ok", browser},
       {"message", browser ? "浏览器可以启动" : "没有找到可用的浏览器，请安装 Chrome 或 Edge"}},
      {{"ok", true}, {"message", "素材缓存目录可写"}},
      {{"ok", paired_ && connection_ == "online"}, {"message", link}},
      {{"ok", expired == 0},
       {"message", expired == 0 ? "账号登录正常"
                                : "有 " + std::to_string(expired) + " 个账号要重新扫码登录"}},
  });
  // The overall ok is true only when every check passes; the service and cache checks are fixed to
  // true.
  bool ok = std::all_of(checks.begin(), checks.end(),
                        [](const Json& c) { return c["ok"].get<bool>(); });
  return ok_reply({{"ok", ok}, {"checks", checks}});
}

Reply Model::settings() {
  std::lock_guard lock(mutex_);
  advance();
  return ok_reply(settings_json());
}

// Members are applied to a copy and stored only if all of them are valid, so one bad member leaves
// everything unchanged. An empty body still saves, adds an event and answers ok. A restart is
// flagged only when the browser changes.
Reply Model::update_settings(const std::string& body) {
  auto req = parse_object(body);
  if (!req) return bad_body();
  std::lock_guard lock(mutex_);
  advance();
  Settings next = settings_;
  for (const auto& [key, value] : req->items()) {
    if (key == "max_concurrency") {
      // The range is checked on the long value before the narrowing get<int>.
      if (!value.is_number_integer() || value.get<long>() < 1 || value.get<long>() > 3)
        return error_reply(400, "invalid_setting", "同时处理的任务数只能是 1 到 3");
      next.max_concurrency = value.get<int>();
    } else if (key == "browser") {
      if (!value.is_string() || !one_of(kBrowsers, value.get<std::string>()))
        return error_reply(400, "invalid_setting", "不认识这个浏览器选项");
      next.browser = value.get<std::string>();
    } else if (key == "cache_limit_gb") {
      static const std::vector<long> sizes = {2, 5, 10, 20};
      if (!value.is_number_integer() ||
          std::find(sizes.begin(), sizes.end(), value.get<long>()) == sizes.end())
        return error_reply(400, "invalid_setting", "缓存上限只能是 2、5、10 或 20 GB");
      next.cache_limit_gb = value.get<int>();
    } else {
      return error_reply(400, "invalid_setting", "不认识的设置项：" + key);
    }
  }
  bool restart_required = next.browser != settings_.browser;
  settings_ = next;
  add_event({{"event", "status"}, {"state_label", "设置已保存"}, {"notify", false}});
  return ok_reply({{"ok", true}, {"restart_required", restart_required}});
}

// Every member is checked before any is applied, so a refused control
// changes nothing.
Reply Model::control(const std::string& body) {
  auto req = parse_object(body);
  if (!req) return bad_body();
  const Json& c = *req;
  // Presence by key only, so a member given as null counts as present and is then judged by its
  // own rule.
  auto is = [&](const char* key) { return c.contains(key); };
  // True for null or an integer from 0 to max inclusive; floats and negative numbers fail.
  auto nullable_count = [&](const char* key, std::int64_t max) {
    const Json& v = c[key];
    return v.is_null() || (v.is_number_integer() && v.get<std::int64_t>() >= 0 &&
                           v.get<std::int64_t>() <= max);
  };
  static const std::vector<std::string> known = {
      "now",         "frozen",        "advance_ms",       "scenario",        "paired",
      "revoke",      "connection",    "update_required",  "login_outcome",   "device_name",
      "browser_detected", "cache_used_bytes", "diagnostics_bytes", "event_every_ms"};
  // Unknown members are refused before any value is looked at.
  for (const auto& [key, value] : c.items())
    if (!one_of(known, key)) return bad_control("unknown member " + key);
  std::optional<WallTime> now;
  if (is("now")) {
    // A non-string now, or one parse_iso_time refuses, leaves now empty and is refused.
    if (c["now"].is_string()) now = parse_iso_time(c["now"].get<std::string>());
    if (!now) return bad_control("now: an ISO 8601 time with its zone");
  }
  for (const char* key : {"frozen", "paired", "update_required", "revoke"})
    if (is(key) && !c[key].is_boolean()) return bad_control(std::string(key) + ": a boolean");
  // At most ten 366-day years, in milliseconds.
  if (is("advance_ms") && !(c["advance_ms"].is_number_integer() &&
                            c["advance_ms"].get<std::int64_t>() >= 0 &&
                            c["advance_ms"].get<std::int64_t>() <= 10ll * 366 * 86400000))
    return bad_control("advance_ms: milliseconds, 0 to ten years");
  if (is("scenario") && !(c["scenario"].is_string() && known_scenario(c["scenario"])))
    return bad_control("scenario: demo, full or empty");
  if (is("connection") && !(c["connection"].is_string() && one_of(kConnections, c["connection"])))
    return bad_control("connection: online, connecting, offline or stopping");
  if (is("login_outcome") &&
      !(c["login_outcome"].is_string() && known_login_outcome(c["login_outcome"])))
    return bad_control("login_outcome: ok, fail, bound_elsewhere or never");
  // At most 200 bytes, counted in bytes, not characters.
  if (is("device_name") && !(c["device_name"].is_string() && !c["device_name"].empty() &&
                             c["device_name"].get<std::string>().size() <= 200))
    return bad_control("device_name: a text of 1 to 200 bytes");
  if (is("browser_detected") &&
      !(c["browser_detected"].is_null() ||
        (c["browser_detected"].is_string() && c["browser_detected"].get<std::string>().size() <= 64)))
    return bad_control("browser_detected: a text or null");
  if (is("cache_used_bytes") && !nullable_count("cache_used_bytes", 1ll << 50))
    return bad_control("cache_used_bytes: a byte count or null");
  if (is("diagnostics_bytes") && !nullable_count("diagnostics_bytes", kMaxDiagnosticsBytes))
    return bad_control("diagnostics_bytes: a byte count up to 64 MiB, or null");
  if (is("event_every_ms")) {
    const Json& v = c["event_every_ms"];
    // A non-integer becomes -1, so it fails the range test below.
    const std::int64_t ms = v.is_number_integer() ? v.get<std::int64_t>() : -1;
    if (!(ms == 0 || (ms >= kMinStreamPeriodMs && ms <= kMaxStreamPeriodMs)))
      return bad_control("event_every_ms: 0 (no stream) or 100 to 3600000 milliseconds");
  }

  // The clock is changed before advance(), in the order set, freeze, advance_ms. {"now": t,
  // "frozen": true} therefore freezes exactly at t, and transitions that come due at the new time
  // are applied before the other members take effect.
  std::lock_guard lock(mutex_);
  if (now) clock_.set(*now);
  if (is("frozen")) clock_.freeze(c["frozen"].get<bool>());
  if (is("advance_ms")) clock_.advance(std::chrono::milliseconds(c["advance_ms"].get<std::int64_t>()));
  advance();
  // Reseeding replaces the scenario's data; tasks are seeded again only while paired.
  if (is("scenario")) {
    seed(c["scenario"].get<std::string>());
    if (paired_) seed_tasks();
  }
  // A status event is added only when the connection actually changes.
  if (is("connection") && c["connection"] != connection_) {
    connection_ = c["connection"].get<std::string>();
    static const std::map<std::string, std::string> labels = {
        {"online", "已连接溪石舟"},
        {"connecting", "正在连接溪石舟"},
        {"offline", "连不上溪石舟，正在自动重试"},
        {"stopping", "正在停止"}};
    add_event({{"event", "status"}, {"state_label", labels.at(connection_)}, {"notify", false}});
  }
  // Only turning the flag on adds an event.
  if (is("update_required") && c["update_required"].get<bool>() != update_required_) {
    update_required_ = c["update_required"].get<bool>();
    if (update_required_) {
      add_event({{"event", "update_required"},
                 {"message", "需要更新到新版本才能继续接收任务"},
                 {"notify", true}});
    }
  }
  // Pairing through control goes through approve_pairing, so it adds the approval event and seeds
  // tasks; unpairing leaves account logins alone.
  if (is("paired") && c["paired"].get<bool>() != paired_) {
    if (paired_) {
      drop_pairing();
      add_event({{"event", "status"}, {"state_label", "已断开这台电脑"}, {"notify", false}});
    } else {
      approve_pairing();
    }
  }
  // Applied after paired, so {"paired": true, "revoke": true} on an unpaired model first pairs and
  // then revokes. Revoke acts only while paired, and revoked_ is cleared by the next pairing.
  if (is("revoke") && c["revoke"].get<bool>() && paired_) {
    drop_pairing();
    revoked_ = true;
    add_event({{"event", "revoked"},
               {"message", "这台电脑已在控制台里被断开，不再接收任务"},
               {"notify", true}});
  }
  // This changes the default for logins that finish later, including ones already pending without
  // their own outcome.
  if (is("login_outcome")) options_.login_outcome = c["login_outcome"].get<std::string>();
  if (is("device_name")) options_.device_name = c["device_name"].get<std::string>();
  if (is("browser_detected")) {
    browser_detected_ = c["browser_detected"].is_null()
                            ? std::nullopt
                            : std::optional<std::string>(c["browser_detected"].get<std::string>());
  }
  if (is("cache_used_bytes")) {
    cache_used_bytes_ = c["cache_used_bytes"].is_null()
                            ? std::nullopt
                            : std::optional<std::int64_t>(c["cache_used_bytes"].get<std::int64_t>());
  }
  if (is("diagnostics_bytes")) {
    diagnostics_bytes_ = c["diagnostics_bytes"].is_null()
                             ? std::nullopt
                             : std::optional<std::int64_t>(c["diagnostics_bytes"].get<std::int64_t>());
  }
  // Any valid value restarts the schedule: the first event falls one period after the current
  // clock time. stream_count_ is kept, so numbering carries on; 0 stops the stream.
  if (is("event_every_ms")) {
    const auto ms = c["event_every_ms"].get<std::int64_t>();
    stream_every_.reset();
    if (ms > 0) {
      stream_every_ = std::chrono::milliseconds(ms);
      stream_next_ = clock_.now() + *stream_every_;
    }
  }
  return ok_reply({{"ok", true}, {"now", iso_time(clock_.now())}, {"frozen", clock_.frozen()}});
}

// Every member is checked before the lock, and an unknown account answers 404 only after that.
// Members not given are left unchanged.
Reply Model::control_account(const std::string& id, const std::string& body) {
  auto req = parse_object(body);
  if (!req) return bad_body();
  const Json& c = *req;
  for (const auto& [key, value] : c.items()) {
    if (key == "local_login" && value.is_string() && one_of(kLocalLogins, value)) continue;
    if (key == "binding" && value.is_string() && one_of(kBindings, value)) continue;
    if (key == "bound_device_name" && (value.is_null() || value.is_string())) continue;
    if (key == "last_checked_at" &&
        (value.is_null() || (value.is_string() && parse_iso_time(value.get<std::string>()))))
      continue;
    if (key == "login_outcome" &&
        (value.is_null() || (value.is_string() && known_login_outcome(value))))
      continue;
    return bad_control("bad or unknown member " + key);
  }
  std::lock_guard lock(mutex_);
  advance();
  Account* a = find_account(id);
  if (!a) return error_reply(404, "not_found", "找不到这个账号");
  if (c.contains("binding")) a->binding = c["binding"].get<std::string>();
  // Null clears the name, which account_json then reports as null.
  if (c.contains("bound_device_name"))
    a->bound_device_name = c["bound_device_name"].is_null() ? "" : c["bound_device_name"].get<std::string>();
  if (c.contains("last_checked_at")) {
    // The string was already checked by parse_iso_time above, so this parse succeeds.
    a->last_checked = c["last_checked_at"].is_null()
                          ? std::nullopt
                          : parse_iso_time(c["last_checked_at"].get<std::string>());
  }
  if (c.contains("login_outcome"))
    a->login_outcome = c["login_outcome"].is_null() ? "" : c["login_outcome"].get<std::string>();
  // Setting the same local_login again does nothing.
  if (c.contains("local_login") && c["local_login"] != a->local_login) {
    std::string next = c["local_login"].get<std::string>();
    if (next == "logging_in") {
      // A login the user started elsewhere: it ends by the account's outcome.
      a->login_before = a->local_login;
      a->login_rebind = false;
      a->login_started = std::chrono::steady_clock::now();
      a->login_result = "pending";
    } else if (a->login_result == "pending") {
      a->login_result.clear();
    }
    a->local_login = next;
  }
  return ok_reply(account_json(*a));
}

// Appends events as given (id and, unless given, ts are the stand-in's):
// {"events":[...]} or {"event":{...},"count":n} with "{n}" in texts numbered.
Reply Model::add_events(const std::string& body) {
  auto req = parse_object(body);
  if (!req) return bad_body();
  std::vector<Json> batch;
  if (req->contains("events")) {
    const Json& list = (*req)["events"];
    // events must be the only member: a list of at most kMaxEvents objects, copied as given.
    if (req->size() != 1 || !list.is_array() || list.size() > kMaxEvents)
      return bad_control("events: a list of at most 1000 event objects");
    for (const auto& e : list) {
      if (!e.is_object()) return bad_control("events: a list of event objects");
      batch.push_back(e);
    }
  } else if (req->contains("event")) {
    const Json& tmpl = (*req)["event"];
    long count = 1;
    if (req->contains("count")) {
      const Json& n = (*req)["count"];
      // count must be an integer from 1 to kMaxEvents.
      if (!n.is_number_integer() || n.get<long>() < 1 || n.get<long>() > static_cast<long>(kMaxEvents))
        return bad_control("count: 1 to 1000");
      count = n.get<long>();
    }
    // Only event and an optional count are allowed beside each other.
    if (!tmpl.is_object() || req->size() != (req->contains("count") ? 2u : 1u))
      return bad_control("event: an event object, with an optional count");
    // Numbering starts at 1 for each call, independent of event ids.
    for (long i = 1; i <= count; ++i) {
      Json e = tmpl;
      number_event(e, static_cast<std::size_t>(i));
      batch.push_back(std::move(e));
    }
  } else {
    return bad_control("give events or event");
  }
  std::lock_guard lock(mutex_);
  advance();
  // first_id and last_id cover the batch. An empty events list gives last_id one below first_id,
  // and with a large batch the earliest of these ids may already have left the log.
  std::int64_t first = next_event_id_;
  for (auto& e : batch) add_event(std::move(e));
  return ok_reply({{"first_id", first}, {"last_id", next_event_id_ - 1}});
}

// As after a restart of the core: the log is empty and ids begin at 1 again.
Reply Model::clear_events() {
  std::lock_guard lock(mutex_);
  advance();
  events_.clear();
  // Resetting ids makes new events reuse numbers that readers may have seen before the clear.
  next_event_id_ = 1;
  return ok_reply({{"ok", true}});
}

}  // namespace qlm_core
