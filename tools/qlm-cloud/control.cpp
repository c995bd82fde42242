/*
 * Holds the state tests steer and read through the control endpoint: scripted answer overrides
 * matched by path and method, a bounded log of incoming requests, and per-channel action queues
 * and reports for the console pages. Each class guards its own containers with its own mutex, so
 * handlers on many worker threads can call in at once. A batch of overrides is checked in full
 * before any of it is queued; take hands out a copy and counts down its uses, and a held request
 * blocks in wait_for_release until release is called. Log entries and reports carry increasing
 * sequence numbers, so a reader can ask for everything after the last one it saw.
 */
#include "control.hpp"

#include <algorithm>
#include <cctype>

namespace qlm_cloud {

namespace {

// Once more entries than this are kept, the oldest are dropped. Sequence numbers are not reused,
// so a reader's since value still works.
constexpr std::size_t kMaxLogEntries = 5000;
// Only the first 64 KiB of a request body is stored; begin marks longer bodies with
// body_truncated.
constexpr std::size_t kMaxLoggedBody = 64 * 1024;
// Cap on kept page reports; the oldest go first.
constexpr std::size_t kMaxReports = 1000;
// Cap on queued overrides in total and on each action channel's queue. add and push refuse a batch
// that would cross it rather than taking part of it.
constexpr std::size_t kMaxQueued = 1000;

// True when the text has no CR, LF or NUL, so a scripted header name or value stays on a single
// header line.
bool header_text(const std::string& s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// An absent or null field gives nothing and no error. A present value that is not a non-negative
// integer also gives nothing, but sets error. The caller reads several fields before it checks
// error, so when more than one is bad, the last one's message is the one kept.
std::optional<std::size_t> count_field(const Json& rule, const char* key, std::string& error) {
  if (!rule.contains(key) || rule[key].is_null()) return std::nullopt;
  auto n = as_count(rule[key]);
  if (!n) error = std::string(key) + " must be a non-negative integer";
  return n;
}

// Fills o and returns an error text at the first problem, or nothing on success. o may be partly
// filled when an error comes back, which is why add parses into a fresh Override and drops the
// whole batch on any error.
std::optional<std::string> parse_override(const Json& rule, Override& o) {
  if (!rule.is_object()) return "an override must be an object";
  // rfind with start position 0 only finds a match at the very start, so this checks that the path
  // begins with '/'.
  if (!rule.contains("path") || !rule["path"].is_string() ||
      rule["path"].get_ref<const std::string&>().rfind('/', 0) != 0)
    return "path must be a string starting with /";
  o.path = rule["path"].get<std::string>();
  if (rule.contains("method")) {
    if (!rule["method"].is_string()) return "method must be a string";
    o.method = rule["method"].get<std::string>();
    // Upper-cased so that {"method":"post"} matches a POST request; take compares the method
    // exactly.
    std::transform(o.method.begin(), o.method.end(), o.method.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  }
  if (rule.contains("status")) {
    if (!rule["status"].is_number_integer() || rule["status"].get<int>() < 100 ||
        rule["status"].get<int>() > 599)
      return "status must be an integer from 100 to 599";
    o.status = rule["status"].get<int>();
  }
  // Each contains() adds 0 or 1, so this counts how many body sources the rule gives.
  int bodies = rule.contains("body") + rule.contains("json") + rule.contains("code");
  if (bodies > 1) return "give at most one of body, json and code";
  if (rule.contains("body")) {
    if (!rule["body"].is_string()) return "body must be a string";
    o.body = rule["body"].get<std::string>();
  } else if (rule.contains("json")) {
    // Any JSON value is serialised as it is; for example {"json":{"a":1}} gives the body {"a":1}.
    o.body = dump(rule["json"]);
  } else if (rule.contains("code")) {
    if (!rule["code"].is_string()) return "code must be a string";
    // Builds an error body in the sign-in service's shape: {"code":"x"} gives
    // {"code":"x","message":"scripted answer"}.
    o.body = dump({{"code", rule["code"]}, {"message", "scripted answer"}});
  }
  if (rule.contains("content_type")) {
    if (!rule["content_type"].is_string() || !header_text(rule["content_type"].get<std::string>()))
      return "content_type must be a string";
    o.content_type = rule["content_type"].get<std::string>();
  }
  if (rule.contains("headers")) {
    if (!rule["headers"].is_object()) return "headers must be an object of strings";
    for (const auto& [k, v] : rule["headers"].items()) {
      if (!v.is_string() || k.empty() || !header_text(k) || !header_text(v.get<std::string>()))
        return "headers must be an object of strings";
      o.headers.emplace_back(k, v.get<std::string>());
    }
  }
  if (rule.contains("merge")) {
    if (!rule["merge"].is_object()) return "merge must be an object";
    o.merge = rule["merge"];
  }
  std::string error;
  auto delay = count_field(rule, "delay_ms", error);
  auto truncate = count_field(rule, "truncate_at", error);
  auto pad = count_field(rule, "pad_to", error);
  auto times = count_field(rule, "times", error);
  if (!error.empty()) return error;
  // Delays over 600000 ms (ten minutes) are clamped to that, not refused.
  if (delay) o.delay = std::chrono::milliseconds(std::min<std::size_t>(*delay, 600000));
  o.truncate_at = truncate;
  o.pad_to = pad;
  // Clamped to a million before the cast to int so a huge count cannot overflow. 0 stays 0, so the
  // override is never used up.
  if (times) o.times = static_cast<int>(std::min<std::size_t>(*times, 1000000));
  if (rule.contains("hold")) {
    if (!rule["hold"].is_boolean()) return "hold must be a boolean";
    o.hold = rule["hold"].get<bool>();
  }
  if (rule.contains("chunked")) {
    if (!rule["chunked"].is_boolean()) return "chunked must be a boolean";
    o.chunked = rule["chunked"].get<bool>();
  }
  return std::nullopt;
}

}  // namespace

// The whole replacement, used when replaces() is true. A missing status becomes 200 and a missing
// body an empty string. Extra headers and merge are not added here; apply does that.
Answer Override::answer() const {
  Answer a;
  a.status = status.value_or(200);
  a.content_type = content_type;
  a.body = body.value_or("");
  return a;
}

void Override::apply(Answer& a) const {
  // The merge patch is applied only when is_json says the answer is JSON and its body parses;
  // otherwise the body is left untouched. Keys set to null in the patch are removed: {"a":1,"b":2}
  // with merge {"b":null,"c":3} gives {"a":1,"c":3}.
  if (!merge.is_null() && a.is_json()) {
    if (auto v = parse_json(a.body)) {
      v->merge_patch(merge);
      a.body = dump(*v);
    }
  }
  for (const auto& [k, v] : headers) {
    auto same = [&](const auto& h) {
      return std::equal(h.first.begin(), h.first.end(), k.begin(), k.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
      });
    };
    // Header names compare without regard to case. An existing header of the same name is removed
    // first, so the scripted value replaces it instead of adding a second copy.
    a.headers.erase(std::remove_if(a.headers.begin(), a.headers.end(), same), a.headers.end());
    a.headers.emplace_back(k, v);
  }
}

std::optional<std::string> Overrides::add(const Json& rule) {
  std::vector<Override> parsed;
  // A single object is wrapped in a one-element array so both forms go through the same loop.
  for (const Json& one : rule.is_array() ? rule : Json::array({rule})) {
    Override o;
    if (auto error = parse_override(one, o)) return error;
    parsed.push_back(std::move(o));
  }
  std::lock_guard lock(mutex_);
  // The limit is checked under the lock after all parsing, so a batch is queued whole or not at
  // all.
  if (entries_.size() + parsed.size() > kMaxQueued) return "too many queued overrides";
  for (auto& o : parsed) entries_.push_back(std::move(o));
  return std::nullopt;
}

std::optional<Override> Overrides::take(const std::string& method, const std::string& path) {
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    // The first matching entry in queue order wins; an empty method matches any request method.
    if (it->path != path || (!it->method.empty() && it->method != method)) continue;
    Override o = *it;
    // A count of 1 is the last use and removes the entry, and larger counts drop by one. 0 is left
    // alone, so that entry matches until clear.
    if (it->times == 1) entries_.erase(it);
    else if (it->times > 1) it->times--;
    return o;
  }
  return std::nullopt;
}

void Overrides::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  // Also drops releases not yet used, so a release given before the clear cannot free a hold
  // queued after it.
  releases_ = 0;
}

void Overrides::wait_for_release() {
  std::unique_lock lock(mutex_);
  // The predicate guards against spurious wakeups, and each successful wait uses up exactly one
  // release: two releases free two held requests. On the ten-minute timeout it returns without
  // taking a release.
  if (released_cv_.wait_for(lock, std::chrono::minutes(10), [this] { return releases_ > 0; })) releases_--;
}

void Overrides::release() {
  {
    std::lock_guard lock(mutex_);
    releases_++;
  }
  // Wakes every waiter, but only as many as there are releases get past the predicate; the rest go
  // back to waiting.
  released_cv_.notify_all();
}

// A summary of each queued entry: path, method and remaining uses, without bodies.
Json Overrides::list() {
  std::lock_guard lock(mutex_);
  Json out = Json::array();
  for (const auto& o : entries_) {
    out.push_back({{"path", o.path}, {"method", o.method}, {"times", o.times}});
  }
  return out;
}

// Records the request as it arrives with a null status. finish fills in the status later, using
// the sequence number returned here.
std::uint64_t RequestLog::begin(const std::string& origin, const httplib::Request& req) {
  Json headers = Json::object();
  for (const auto& [name, value] : req.headers) {
    std::string key = name;
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The library adds the peer's addresses as pseudo-headers.
    if (key == "remote_addr" || key == "remote_port" || key == "local_addr" || key == "local_port")
      continue;
    // Names are lower-cased, so repeated headers in differing case merge into one key with their
    // values joined by ", ".
    if (headers.contains(key)) headers[key] = headers[key].get<std::string>() + ", " + value;
    else headers[key] = value;
  }
  auto q = req.target.find('?');
  // time_ms counts from the creation of this log on the steady clock, so wall-clock changes do not
  // affect it.
  Json e = {{"origin", origin},
            {"method", req.method},
            {"path", req.path},
            {"query", q == std::string::npos ? "" : req.target.substr(q + 1)},
            {"headers", headers},
            {"body", req.body.substr(0, kMaxLoggedBody)},
            {"status", nullptr},
            {"time_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                            SteadyClock::now() - started_)
                            .count()}};
  if (req.body.size() > kMaxLoggedBody) e["body_truncated"] = true;
  std::lock_guard lock(mutex_);
  // The number is assigned under the same lock as the push, so numbers rise in the order entries
  // are stored.
  std::uint64_t seq = next_++;
  e["seq"] = seq;
  entries_.push_back(std::move(e));
  while (entries_.size() > kMaxLogEntries) entries_.pop_front();
  return seq;
}

void RequestLog::finish(std::uint64_t seq, int status) {
  std::lock_guard lock(mutex_);
  // Searches from the newest end, where a request that is just finishing usually sits. If its
  // entry was already pushed out or cleared, nothing changes.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if ((*it)["seq"] == seq) {
      (*it)["status"] = status;
      return;
    }
  }
}

Json RequestLog::entries(std::uint64_t since, const std::string& prefix) {
  std::lock_guard lock(mutex_);
  Json out = Json::array();
  for (const auto& e : entries_) {
    if (e["seq"].get<std::uint64_t>() <= since) continue;
    if (!prefix.empty() && e["path"].get_ref<const std::string&>().rfind(prefix, 0) != 0) continue;
    out.push_back(e);
  }
  // last is the highest number handed out so far, even for filtered or dropped entries, and 0
  // before any request. Passing it back as since returns only newer entries.
  return {{"entries", out}, {"last", next_ - 1}};
}

void RequestLog::clear() {
  std::lock_guard lock(mutex_);
  // next_ is kept, so sequence numbers never repeat after a clear.
  entries_.clear();
}

std::optional<std::string> PageChannel::push(const std::string& channel, const Json& actions) {
  // Only two channels exist. Every action is checked before any is queued.
  if (channel != "top" && channel != "frame") return "channel must be top or frame";
  if (!actions.is_array()) return "actions must be an array";
  for (const auto& a : actions) {
    if (!a.is_object() || !a.contains("do") || !a["do"].is_string())
      return "every action must be an object with a string do";
  }
  std::lock_guard lock(mutex_);
  auto& q = actions_[channel];
  if (q.size() + actions.size() > kMaxQueued) return "too many queued actions";
  for (const auto& a : actions) q.push_back(a);
  // Wakes pollers blocked in wait on any channel; each one rechecks its own queue.
  changed_.notify_all();
  return std::nullopt;
}

Json PageChannel::wait(const std::string& channel, std::chrono::milliseconds limit,
                       const std::function<bool()>& gone) {
  auto deadline = SteadyClock::now() + limit;
  std::unique_lock lock(mutex_);
  for (;;) {
    auto& q = actions_[channel];
    if (!q.empty()) {
      // When the page has gone, this returns empty and leaves the actions queued for the next
      // poll, so they are not lost.
      if (gone()) return Json::array();
      Json out = Json::array();
      // One poll takes the whole queue, so a second poller on the same channel gets none of these
      // actions.
      for (auto& a : q) out.push_back(std::move(a));
      q.clear();
      return out;
    }
    // The deadline is checked only after the queue, so actions already waiting at the deadline are
    // still handed out.
    if (SteadyClock::now() >= deadline || gone()) return Json::array();
    // Short slices, so a page that went away is noticed before an action
    // would be handed to it.
    changed_.wait_for(lock, std::chrono::milliseconds(250));
  }
}

void PageChannel::report(const std::string& origin, Json report) {
  std::lock_guard lock(mutex_);
  // Set after the page's own fields, so they overwrite any origin or seq the page sent.
  report["origin"] = origin;
  report["seq"] = next_report_++;
  reports_.push_back(std::move(report));
  while (reports_.size() > kMaxReports) reports_.pop_front();
}

Json PageChannel::reports(std::uint64_t since) {
  std::lock_guard lock(mutex_);
  Json out = Json::array();
  for (const auto& r : reports_)
    if (r["seq"].get<std::uint64_t>() > since) out.push_back(r);
  // Same since/last scheme as the request log: last is 0 before any report.
  return {{"reports", out}, {"last", next_report_ - 1}};
}

}  // namespace qlm_cloud
