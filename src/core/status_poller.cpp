/*
 * Polls the core's status on its own thread, caches the answer for the tray, kills a silent core
 * so it restarts, and turns new core events into notifications. Each tick first asks for
 * "/v1/status". Only when that succeeds and an endpoint exists does read_events compare event ids
 * with a per-endpoint cursor and pass the texts through the de-dup table before notify. The cache,
 * cursor and table each have their own mutex, so the public getters and dedupe can run while the
 * thread does.
 */
#include "core/status_poller.h"

#include <algorithm>

#include <limits>
#include <vector>

#include "base/log.h"
#include "base/thread.h"
#include "base/utf8.h"
#include "core/supervisor.h"

namespace qlm::core {

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr auto kRequestLimit = 4s;
constexpr auto kPauseLimit = 5s;
constexpr auto kPollInterval = 3s;
// Consecutive unanswered polls before the core is killed, counted in the supervisor's shared
// counter.
constexpr uint32_t kFailuresBeforeRestart = 10;
constexpr const char* kTitle = "溪石舟";

// An event's id when it is an integer that fits a signed 64-bit value.
std::optional<int64_t> event_id(const Json& event) {
  if (!event.is_object()) return std::nullopt;
  auto it = event.find("id");
  if (it == event.end()) return std::nullopt;
  // is_number_integer is also true for unsigned values, hence the second test. A negative id is
  // accepted; an unsigned one above the int64 maximum is not.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<int64_t>();
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    if (v <= uint64_t(std::numeric_limits<int64_t>::max())) return int64_t(v);
  }
  return std::nullopt;
}

const std::string* string_member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// Cuts at a character boundary and marks the cut.
std::string limit_text(std::string text) {
  if (text.size() <= kMaxNotificationBytes) return text;
  const std::string ellipsis = "…";
  // Example: with 2000 bytes and the three-byte ellipsis, the cut starts at byte 1997 and moves
  // back over UTF-8 continuation bytes (10xxxxxx) so no character is split; the result is at most
  // 2000 bytes.
  size_t end = kMaxNotificationBytes - ellipsis.size();
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text + ellipsis;
}

}  // namespace

bool notify_dedupe(NotifyDedup& dedup, const std::string& key, MonoClock::time_point now) {
  for (auto it = dedup.shown.begin(); it != dedup.shown.end();) {
    auto age = now > it->second ? now - it->second : MonoClock::duration::zero();
    it = age >= dedup.window ? dedup.shown.erase(it) : std::next(it);
  }
  // A repeat inside the window is refused and its time is not refreshed, so the window runs from
  // the first showing.
  if (dedup.shown.count(key)) return false;
  // A page that keeps sending new texts must not grow the table without
  // bound: the oldest key makes room.
  if (dedup.shown.size() >= dedup.max_keys) {
    auto oldest = std::min_element(dedup.shown.begin(), dedup.shown.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    dedup.shown.erase(oldest);
  }
  dedup.shown.emplace(key, now);
  return true;
}

TrayState tray_level_from_status(bool core_ready, const std::optional<Json>& status) {
  if (!core_ready || !status) return {};
  TrayState out;
  if (status->is_object()) {
    auto paused = status->find("paused");
    const std::string* state = string_member(*status, "state");
    out.paused = (paused != status->end() && paused->is_boolean() && paused->get<bool>()) ||
                 (state && *state == "paused");
  }
  // string_member gives null for a non-object status, which then falls to NotConnected like an
  // unknown or missing "tray".
  const std::string* tray = string_member(*status, "tray");
  if (tray && *tray == "green")
    out.level = TrayLevel::Online;
  else if (tray && *tray == "yellow")
    out.level = TrayLevel::WaitingForYou;
  else if (tray && *tray == "red")
    out.level = TrayLevel::NeedsAttention;
  else
    out.level = TrayLevel::NotConnected;
  return out;
}

std::string platform_display_name(const std::string& platform) {
  static const std::pair<const char*, const char*> kNames[] = {
      {"xiaohongshu", "小红书"}, {"douyin", "抖音"},       {"kuaishou", "快手"},
      {"weibo", "微博"},         {"baijiahao", "百家号"},  {"bilibili", "B站"},
      {"wechat_channels", "视频号"}, {"wechat_official", "公众号"}};
  for (const auto& [key, name] : kNames)
    if (platform == key) return name;
  return platform;
}

std::optional<std::string> event_notification_text(const Json& event) {
  if (!event.is_object()) return std::nullopt;
  auto notify = event.find("notify");
  if (notify == event.end() || !notify->is_boolean() || !notify->get<bool>()) return std::nullopt;
  const std::string* message = string_member(event, "message");
  // Blank as the notification texts judge it: only Unicode white space.
  if (!message || trim_unicode_ws(*message).empty()) return std::nullopt;
  // Example: platform "douyin" with account_name "A" makes the label "抖音 · A", and a message
  // "done" becomes "抖音 · A：done". A message that already contains the label is left without the
  // prefix.
  std::string label;
  if (const std::string* platform = string_member(event, "platform")) {
    label = platform_display_name(*platform);
    if (const std::string* account = string_member(event, "account_name")) label += " · " + *account;
  } else {
    return limit_text(*message);
  }
  if (message->find(label) != std::string::npos) return limit_text(*message);
  return limit_text(label + "：" + *message);
}

StatusPoller::Deps StatusPoller::supervisor_deps(CoreSupervisor& sup) {
  Deps d;
  // Each lambda holds sup by reference, so the supervisor must outlive the poller; notify is not
  // set here.
  d.request = [&sup](const std::string& method, const std::string& path, std::chrono::milliseconds limit,
                     const CancelToken& cancel) { return core_request(sup, method, path, std::nullopt, limit, cancel); };
  d.endpoint_base = [&sup]() -> std::optional<std::string> {
    if (auto e = core_endpoint(sup)) return e->base_url;
    return std::nullopt;
  };
  d.core_ready = [&sup] { return core_snapshot(sup).phase == CorePhase::Ready; };
  d.failures = &sup.status_failures;
  d.kill_core = [&sup] { core::kill_core(sup); };
  d.log = [](std::string_view line) { log_line(line); };
  d.now = [] { return MonoClock::now(); };
  return d;
}

StatusPoller::StatusPoller(Deps deps) : deps_(std::move(deps)) {}

StatusPoller::~StatusPoller() { stop(); }

void StatusPoller::stop() {
  stop_.cancel_for_good();
  // A join from the poller thread itself is skipped, since a thread cannot join itself; the cancel
  // alone ends its loop.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::string StatusPoller::start() {
  if (thread_.joinable()) return "already started";
  return spawn_joinable_thread(thread_, "status-poller", [this] { run(); });
}

void StatusPoller::tick() {
  auto answer = deps_.request("GET", "/v1/status", kRequestLimit, stop_.token());
  if (auto* value = std::get_if<Json>(&answer)) {
    // Only a successful answer resets the silent count. The cached value may be JSON null, as
    // after a 204.
    deps_.failures->store(0);
    std::lock_guard<std::mutex> g(cache_mu_);
    status_cache_ = std::move(*value);
  } else {
    const CoreError& err = std::get<CoreError>(answer);
    // Only silence counts: an error answer means the core is alive.
    if (err.kind == CoreError::Kind::Unavailable && deps_.endpoint_base()) {
      uint32_t count = deps_.failures->fetch_add(1) + 1;
      if (count >= kFailuresBeforeRestart) {
        deps_.failures->store(0);
        // The endpoint is checked again after counting, so a core that went away meanwhile is not
        // killed.
        if (deps_.endpoint_base()) {
          deps_.log("[core] 没有响应，强制重启");
          deps_.kill_core();
        }
      }
    }
    {
      std::lock_guard<std::mutex> g(cache_mu_);
      // Any failure clears the cache, so tray_state shows not connected until the next answered
      // poll; events are not read.
      status_cache_.reset();
    }
    polled.publish();
    return;
  }
  if (auto base = deps_.endpoint_base()) read_events(*base);
  polled.publish();
}

void StatusPoller::read_events(const std::string& base_url) {
  auto answer = deps_.request("GET", "/v1/events/recent?limit=50", kRequestLimit, stop_.token());
  auto* list = std::get_if<Json>(&answer);
  if (!list || !list->is_array()) return;
  const size_t count = std::min(list->size(), kMaxEventsPerPoll);

  std::vector<const Json*> fresh;
  {
    std::lock_guard<std::mutex> g(cursor_mu_);
    int64_t max_id = 0;
    bool any = false;
    for (size_t i = 0; i < count; ++i) {
      if (auto id = event_id((*list)[i]); id && (!any || *id > max_id)) {
        max_id = *id;
        any = true;
      }
    }
    // Events of a core seen for the first time (or restarted) are old news.
    if (cursor_ && cursor_->base_url == base_url && max_id >= cursor_->last_id) {
      for (size_t i = 0; i < count; ++i)
        if (event_id((*list)[i]).value_or(0) > cursor_->last_id) fresh.push_back(&(*list)[i]);
    }
    cursor_ = EventCursor{base_url, max_id};
  }

  for (const Json* event : fresh) {
    auto text = event_notification_text(*event);
    // Dedupe keys on the final text, so the same text from two events within the window is shown
    // once.
    if (!text || !dedupe(*text)) continue;
    deps_.notify(kTitle, *text);
  }
}

void StatusPoller::toggle_pause() {
  // An empty cache counts as not paused, so the item then pauses.
  const bool paused = tray_state().paused;
  auto answer = deps_.request("POST", paused ? "/v1/resume" : "/v1/pause", kPauseLimit, stop_.token());
  if (!std::holds_alternative<Json>(answer)) return;
  // The poll refreshes the cache before pause_changed fires, so listeners read the new state.
  tick();
  pause_changed.publish();
}

void StatusPoller::run() {
  const CancelToken stop = stop_.token();
  while (!stop.cancelled()) {
    tick();
    // A true result ends the loop without a further poll; otherwise the next tick follows 3 s
    // after this one ended.
    if (stop.wait_for(kPollInterval)) return;
  }
}

TrayState StatusPoller::tray_state() const {
  // Readiness is asked live while the status comes from the cache, so a core no longer ready shows
  // not connected at once.
  const bool ready = deps_.core_ready();
  return tray_level_from_status(ready, cached_status());
}

std::optional<StatusPoller::Json> StatusPoller::cached_status() const {
  std::lock_guard<std::mutex> g(cache_mu_);
  return status_cache_;
}

std::optional<EventCursor> StatusPoller::event_cursor() const {
  std::lock_guard<std::mutex> g(cursor_mu_);
  return cursor_;
}

bool StatusPoller::dedupe(const std::string& key) {
  const auto now = deps_.now();
  std::lock_guard<std::mutex> g(dedup_mu_);
  return notify_dedupe(dedup_, key, now);
}

}  // namespace qlm::core
