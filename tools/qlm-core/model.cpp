#include "model.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

#include "blobs.hpp"

namespace qlm_core {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxEvents = 1000;
constexpr std::size_t kMaxFetches = 64;
constexpr int kImagesPerFetch = 3;
constexpr auto kPairCodeLifetime = 10min;
constexpr auto kPairRenewSpacing = 2s;
constexpr const char* kPairAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
constexpr const char* kVerificationBase = "https://app.quillmarsh.com/desktop/pair?code=";
constexpr const char* kTeamName = "青石文化";
constexpr std::int64_t kCacheUsedBytes = 1288490188;

std::string platform_name(const std::string& code) {
  static const std::map<std::string, std::string> names = {
      {"xiaohongshu", "小红书"}, {"douyin", "抖音"},   {"kuaishou", "快手"},
      {"weibo", "微博"},         {"baijiahao", "百家号"}, {"bilibili", "B站"},
      {"wechat_channels", "视频号"}, {"wechat_official", "公众号"}};
  auto it = names.find(code);
  return it == names.end() ? code : it->second;
}

bool is_blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

std::size_t utf8_length(const std::string& s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](unsigned char c) { return (c & 0xC0) != 0x80; }));
}

// Request bodies: an empty body reads as an empty object; anything that is
// not a JSON object is refused.
std::optional<Json> parse_object(const std::string& body) {
  if (is_blank(body)) return Json::object();
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

Reply bad_body() { return error_reply(400, "bad_request", "请求内容无法识别"); }

// Reads an optional boolean member into `value` (left as it is when absent,
// or null where null is allowed); false when the member has another type.
bool read_flag(const Json& obj, const char* key, bool allow_null, bool& value) {
  auto it = obj.find(key);
  if (it == obj.end() || (allow_null && it->is_null())) return true;
  if (!it->is_boolean()) return false;
  value = it->get<bool>();
  return true;
}

Reply ok_reply(Json body) {
  Reply r;
  r.body = std::move(body);
  return r;
}

std::optional<long> parse_count(const std::string& text, long max) {
  if (text.empty() || text.size() > 6) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
    return std::nullopt;
  long v = std::stol(text);
  if (v > max) return std::nullopt;
  return v;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string uuid() {
  std::string h = random_hex(16);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20, 12);
}

}  // namespace

Reply error_reply(int status, const std::string& code, const std::string& message,
                  std::optional<int> retry_after) {
  Json err = {{"code", code}, {"message", message}};
  if (retry_after) err["retry_after"] = *retry_after;
  Reply r;
  r.status = status;
  r.body = {{"error", err}};
  return r;
}

std::string iso_time(WallTime t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return buf;
}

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

Model::Model(Options options) : options_(std::move(options)) {
  auto now = std::chrono::system_clock::now();
  auto account = [](std::string id, std::string platform, std::string name, std::string login,
                    std::string binding, std::string bound_to, std::optional<WallTime> checked) {
    Account a;
    a.id = std::move(id);
    a.platform = std::move(platform);
    a.display_name = std::move(name);
    a.local_login = std::move(login);
    a.binding = std::move(binding);
    a.bound_device_name = std::move(bound_to);
    a.last_checked = checked;
    return a;
  };
  accounts_ = {
      account("8c1f5e2a-3b7d-4e9a-a1c2-0d4e6f8a9b10", "xiaohongshu", "青石文化·小红书",
              "logged_in", "this_device", "", now - 2h),
      account("2d9b7c4e-6a1f-4b3c-8e5d-7f0a1b2c3d4e", "douyin", "青石文化官方抖音", "expiring",
              "this_device", "", now - 5h),
      account("5e7a9c1b-2d4f-4a6e-b8c0-1e3f5a7b9d2c", "weibo", "青石文化微博", "missing", "none",
              "", std::nullopt),
      account("9a0b1c2d-3e4f-4a5b-9c6d-7e8f9a0b1c2d", "bilibili", "青石文化B站", "logged_in",
              "other_device", "办公室的 MacBook", now - 26h),
  };
  results_ = {
      {uuid(), "kuaishou", "青石文化快手", "茶园一日：采茶到制茶", "success", now - 98h},
      {uuid(), "weibo", "青石文化微博", "新店开业预告", "manual_required", now - 50h},
      {uuid(), "douyin", "青石文化官方抖音", "一分钟看懂冷泡茶", "failed", now - 26h},
      {uuid(), "xiaohongshu", "青石文化·小红书", "夏日冷泡茶清单", "succeeded", now - 3h},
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
  add_event({{"event", "status"}, {"state_label", "桌面端已启动"}, {"notify", false}});
  if (options_.paired) {
    paired_ = true;
    team_name_ = kTeamName;
    pair_state_ = PairState::approved;
    seed_tasks();
  }
}

void Model::add_event(Json event, std::optional<WallTime> at) {
  event["id"] = next_event_id_++;
  event["ts"] = iso_time(at.value_or(std::chrono::system_clock::now()));
  events_.push_back(std::move(event));
  while (events_.size() > kMaxEvents) events_.pop_front();
}

void Model::seed_tasks() {
  auto now = std::chrono::system_clock::now();
  const Account& xhs = accounts_[0];
  const Account& dy = accounts_[1];
  tasks_ = {
      {uuid(), xhs.platform, xhs.id, xhs.display_name, "春季新品开箱：三款茶具实测",
       "waiting_for_you", now + 28min},
      {uuid(), dy.platform, dy.id, dy.display_name, "三分钟学会手冲", "queued", now + 3h},
  };
  for (const auto& t : tasks_) {
    add_event({{"event", "job_received"},
               {"job_id", t.job_id},
               {"platform", t.platform},
               {"account_id", t.account_id},
               {"account_name", t.account_name},
               {"title", t.title},
               {"notify", false}});
  }
  const Task& w = tasks_[0];
  add_event({{"event", "assisted_publish_waiting"},
             {"job_id", w.job_id},
             {"platform", w.platform},
             {"account_id", w.account_id},
             {"account_name", w.account_name},
             {"title", w.title},
             {"message", "内容已填好，请核对后点「发布」"},
             {"notify", true}});
}

void Model::approve_pairing() {
  paired_ = true;
  paused_ = false;
  team_name_ = kTeamName;
  pair_state_ = PairState::approved;
  std::string text = std::string("已连接「") + kTeamName + "」";
  add_event({{"event", "status"},
             {"state_label", text},
             {"message", text + "，开始接收任务"},
             {"notify", true}});
  seed_tasks();
}

// Applies everything that has come due since the last call.
void Model::advance() {
  auto now = std::chrono::steady_clock::now();
  auto wall = std::chrono::system_clock::now();

  if (pair_state_ == PairState::pending) {
    if (now - pair_started_ >= options_.pair_approve_after && wall < pair_expires_) {
      approve_pairing();
    } else if (wall >= pair_expires_) {
      pair_state_ = PairState::expired;
      add_event({{"event", "status"}, {"state_label", "配对码已过期"}, {"notify", false}});
    }
  }

  for (auto& a : accounts_) {
    if (a.login_result != "pending" || now - a.login_started < options_.login_after) continue;
    a.login_result = "succeeded";
    a.local_login = "logged_in";
    a.binding = "this_device";
    a.bound_device_name.clear();
    a.last_checked = wall;
    add_event({{"event", "login_finished"},
               {"platform", a.platform},
               {"account_id", a.id},
               {"account_name", a.display_name},
               {"ok", true},
               {"message", "扫码登录成功"},
               {"notify", true}});
  }

  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->state != "waiting_for_you" || wall < it->deadline) {
      ++it;
      continue;
    }
    results_.push_back({it->job_id, it->platform, it->account_name, it->title, "manual_required",
                        wall});
    add_event({{"event", "assisted_publish_timeout"},
               {"job_id", it->job_id},
               {"platform", it->platform},
               {"account_id", it->account_id},
               {"account_name", it->account_name},
               {"title", it->title},
               {"message", "等太久没人点发布，已改为人工发布"},
               {"notify", true}});
    it = tasks_.erase(it);
  }
}

Model::Account* Model::find_account(const std::string& id) {
  std::string wanted = lower(id);
  for (auto& a : accounts_)
    if (a.id == wanted) return &a;
  return nullptr;
}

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

Json Model::waiting_json() const {
  Json list = Json::array();
  if (!paired_) return list;
  for (const auto& t : tasks_) {
    if (t.state != "waiting_for_you") continue;
    list.push_back({{"job_id", t.job_id},
                    {"platform", t.platform},
                    {"account_name", t.account_name},
                    {"title", t.title},
                    {"message", "内容已填好，请核对后点「发布」"},
                    {"kind", "assisted_publish"},
                    {"deadline_at", iso_time(t.deadline)}});
  }
  return list;
}

Json Model::status_json() const {
  Json attention = attention_json();
  Json waiting = waiting_json();
  std::string state, tray;
  if (paired_) {
    state = paused_ ? "paused" : "online";
    tray = !attention.empty() ? "red" : !waiting.empty() ? "yellow" : "green";
  } else {
    state = pair_state_ == PairState::pending ? "pairing" : "unpaired";
    tray = "grey";
  }
  Json device = nullptr, team = nullptr;
  if (paired_) {
    team = {{"name", team_name_}};
    device = {{"name", options_.device_name}};
  }
  return {{"state", state},
          {"tray", tray},
          {"paused", paired_ && paused_},
          {"update_required", false},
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

Reply Model::set_paused(bool paused) {
  std::lock_guard lock(mutex_);
  advance();
  if (!paired_) return error_reply(409, "not_paired", "这台电脑还没有连接溪石舟");
  if (paused_ != paused) {
    paused_ = paused;
    add_event({{"event", "status"},
               {"state_label", paused ? "已暂停接收任务" : "继续接收任务"},
               {"notify", false}});
  }
  return ok_reply({{"ok", true}, {"paused", paused_}});
}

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
    j["expires_at"] = iso_time(pair_expires_);
  }
  if (pair_state_ == PairState::expired) j["message"] = "配对码已过期，换一个新的再试。";
  return j;
}

Reply Model::pairing() {
  std::lock_guard lock(mutex_);
  advance();
  return ok_reply(pair_json());
}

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
    std::string hex = random_hex(8);
    user_code_.clear();
    for (int i = 0; i < 8; ++i)
      user_code_.push_back(
          kPairAlphabet[std::stoi(hex.substr(static_cast<std::size_t>(i) * 2, 2), nullptr, 16) %
                        32]);
    pair_state_ = PairState::pending;
    pair_started_ = now;
    pair_expires_ = std::chrono::system_clock::now() + kPairCodeLifetime;
    add_event({{"event", "status"}, {"state_label", "等待在控制台里允许这台电脑"},
               {"notify", false}});
  }
  return ok_reply({{"state", "pending"},
                   {"user_code", user_code_},
                   {"verification_uri", kVerificationBase + user_code_},
                   {"expires_at", iso_time(pair_expires_)}});
}

Reply Model::unpair(const std::string& body) {
  auto req = parse_object(body);
  if (!req) return bad_body();
  bool remove = false;
  if (!read_flag(*req, "remove_local_logins", false, remove)) return bad_body();

  std::lock_guard lock(mutex_);
  advance();
  if (!paired_) return error_reply(409, "not_paired", "这台电脑还没有连接溪石舟");
  paired_ = false;
  paused_ = false;
  team_name_.clear();
  pair_state_ = PairState::idle;
  user_code_.clear();
  tasks_.clear();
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
  return {{"account_id", a.id},
          {"platform", a.platform},
          {"display_name", a.display_name},
          {"local_login", a.local_login},
          {"binding", a.binding},
          {"bound_device_name",
           a.binding == "other_device" ? Json(a.bound_device_name) : Json(nullptr)},
          {"last_checked_at", a.last_checked ? Json(iso_time(*a.last_checked)) : Json(nullptr)}};
}

Reply Model::accounts() {
  std::lock_guard lock(mutex_);
  advance();
  Json list = Json::array();
  for (const auto& a : accounts_) list.push_back(account_json(a));
  return ok_reply({{"accounts", list}});
}

Reply Model::account_login(const std::string& id, const std::string& body) {
  auto req = parse_object(body);
  if (!req) return bad_body();
  bool rebind = false;
  if (!read_flag(*req, "rebind", true, rebind)) return bad_body();

  std::lock_guard lock(mutex_);
  advance();
  Account* a = find_account(id);
  if (!a) return error_reply(404, "not_found", "找不到这个账号");
  if (!paired_) return error_reply(409, "not_paired", "这台电脑还没有连接溪石舟");
  if (a->local_login == "logging_in")
    return error_reply(409, "login_in_progress", "已经打开了登录页，请在窗口里扫码");
  if (a->binding == "other_device" && !rebind) {
    return error_reply(409, "bound_elsewhere",
                       "「" + a->display_name + "」目前在「" + a->bound_device_name +
                           "」上登录。");
  }
  a->login_before = a->local_login;
  a->login_rebind = rebind;
  a->local_login = "logging_in";
  a->login_started = std::chrono::steady_clock::now();
  a->login_result = "pending";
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
  std::string status = a->login_result.empty() ? "idle" : a->login_result;
  Json message = nullptr;
  if (status == "pending") message = "请在打开的窗口里扫码";
  if (status == "succeeded") message = "扫码登录成功";
  if (status == "cancelled") message = "已取消扫码登录";
  return ok_reply({{"account_id", a->id},
                   {"status", status},
                   {"local_login", a->local_login},
                   {"message", message}});
}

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

Reply Model::account_recheck(const std::string& id) {
  std::lock_guard lock(mutex_);
  advance();
  Account* a = find_account(id);
  if (!a) return error_reply(404, "not_found", "找不到这个账号");
  if (a->binding == "other_device") {
    return error_reply(409, "bound_elsewhere",
                       "「" + a->display_name + "」目前在「" + a->bound_device_name +
                           "」上登录。");
  }
  if (a->local_login == "logging_in")
    return error_reply(409, "login_in_progress", "正在扫码登录，稍后再检查");
  if (a->local_login == "missing" || a->local_login == "unknown")
    return error_reply(409, "not_logged_in", "这个账号还没有在这台电脑上登录");
  std::string status = a->local_login == "logged_in"  ? "valid"
                       : a->local_login == "expiring" ? "expiring"
                                                      : "expired";
  a->last_checked = std::chrono::system_clock::now();
  Json event = {{"event", "login_check"},
                {"platform", a->platform},
                {"account_id", a->id},
                {"account_name", a->display_name},
                {"status", status},
                {"ok", status != "expired"},
                {"notify", status == "expired"}};
  if (status == "expired") event["message"] = "登录已过期，请重新扫码";
  add_event(std::move(event));
  return ok_reply({{"status", status}, {"checked_at", iso_time(*a->last_checked)}});
}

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
  return {{"job_id", t.job_id},         {"platform", t.platform}, {"account_id", t.account_id},
          {"account_name", t.account_name}, {"title", t.title},   {"state", t.state},
          {"deadline_at", iso_time(t.deadline)}};
}

Json Model::result_json(const Result& r) const {
  return {{"job_id", r.job_id},
          {"platform", r.platform},
          {"account_name", r.account_name},
          {"title", r.title},
          {"outcome", r.outcome},
          {"finished_at", iso_time(r.finished)}};
}

Reply Model::tasks() {
  std::lock_guard lock(mutex_);
  advance();
  Json list = Json::array();
  if (paired_)
    for (const auto& t : tasks_) list.push_back(task_json(t));
  return ok_reply({{"tasks", list}});
}

Reply Model::results(const std::optional<std::string>& days_param) {
  std::lock_guard lock(mutex_);
  advance();
  long days = 7;
  if (days_param) {
    auto parsed = parse_count(*days_param, 365);
    if (!parsed || *parsed < 1) return error_reply(400, "bad_request", "days 应为 1 到 365 的整数");
    days = *parsed;
  }
  auto since = std::chrono::system_clock::now() - std::chrono::hours(24 * days);
  std::vector<const Result*> picked;
  if (paired_)
    for (const auto& r : results_)
      if (r.finished >= since) picked.push_back(&r);
  std::sort(picked.begin(), picked.end(),
            [](const Result* a, const Result* b) { return a->finished > b->finished; });
  Json list = Json::array();
  for (const Result* r : picked) list.push_back(result_json(*r));
  return ok_reply({{"results", list}});
}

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

std::string Model::fetch_state(const Fetch& f, SteadyTime now) const {
  if (f.cancelled) return "cancelled";
  auto elapsed = now - f.started;
  if (elapsed < 1s) return "pending";
  if (elapsed < 3s) return "running";
  return "done";
}

Reply Model::reference_fetch(const std::string& body) {
  auto req = parse_object(body);
  if (!req || !req->contains("input") || !(*req)["input"].is_string()) return bad_body();
  std::string input = (*req)["input"].get<std::string>();
  if (is_blank(input) || utf8_length(input) > 5000)
    return error_reply(400, "invalid_input", "请输入要查找的链接或文字（不超过 5000 字）");

  std::lock_guard lock(mutex_);
  advance();
  Fetch f{random_hex(16), input, std::chrono::steady_clock::now()};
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
      input.erase(0, input.find_first_not_of(" \t\r\n"));
      input.erase(input.find_last_not_of(" \t\r\n") + 1);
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

Reply Model::diagnostics() {
  std::lock_guard lock(mutex_);
  advance();
  Json events = Json::array();
  for (const auto& e : events_) events.push_back(e);
  Json settings = {{"max_concurrency", settings_.max_concurrency},
                   {"browser", settings_.browser},
                   {"cache_limit_gb", settings_.cache_limit_gb}};
  std::string zip = make_zip({{"status.json", status_json().dump(2)},
                              {"events.json", events.dump(2)},
                              {"settings.json", settings.dump(2)}});

  char stamp[32];
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  std::string path = options_.diagnostics_dir + "/qlm-diagnostics-" + stamp + "-" +
                     std::to_string(getpid()) + "-" + std::to_string(++diagnostics_count_) +
                     ".zip";
  // O_EXCL: never write through a name someone else prepared in a shared /tmp.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return error_reply(500, "diagnostics_failed",
                       std::string("没能写出诊断包：") + std::strerror(errno));
  }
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

Reply Model::self_test() {
  std::lock_guard lock(mutex_);
  advance();
  Json checks = Json::array({
      {{"ok", true}, {"message", "后台服务运行正常"}},
      {{"ok", true}, {"message", "浏览器可以启动"}},
      {{"ok", true}, {"message", "素材缓存目录可写"}},
      {{"ok", paired_},
       {"message", paired_ ? "已连接溪石舟" : "这台电脑还没有连接溪石舟"}},
  });
  bool ok = std::all_of(checks.begin(), checks.end(),
                        [](const Json& c) { return c["ok"].get<bool>(); });
  return ok_reply({{"ok", ok}, {"checks", checks}});
}

Reply Model::settings() {
  std::lock_guard lock(mutex_);
  advance();
  return ok_reply({{"max_concurrency", settings_.max_concurrency},
                   {"browser", settings_.browser},
                   {"browser_detected", "chrome"},
                   {"cache_limit_gb", settings_.cache_limit_gb},
                   {"cache_used_bytes", kCacheUsedBytes}});
}

Reply Model::update_settings(const std::string& body) {
  auto req = parse_object(body);
  if (!req) return bad_body();
  std::lock_guard lock(mutex_);
  advance();
  Settings next = settings_;
  for (const auto& [key, value] : req->items()) {
    if (key == "max_concurrency") {
      if (!value.is_number_integer() || value.get<long>() < 1 || value.get<long>() > 3)
        return error_reply(400, "invalid_setting", "同时处理的任务数只能是 1 到 3");
      next.max_concurrency = value.get<int>();
    } else if (key == "browser") {
      static const std::vector<std::string> known = {"auto", "msedge", "chrome", "bundled"};
      if (!value.is_string() ||
          std::find(known.begin(), known.end(), value.get<std::string>()) == known.end())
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

}  // namespace qlm_core
