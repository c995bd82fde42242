/*
 * Keeps the scripted answer rules in a list guarded by a mutex. add turns a control request into a
 * rule and appends it, take hands out the first matching rule and counts down its uses, and clear
 * empties the list and bumps the generation counter that waiting requests poll.
 */
#include "answers.hpp"

#include <algorithm>

namespace qlm_core {
namespace {

constexpr std::size_t kMaxRules = 64;
constexpr long kMaxDelayMs = 600000;

Reply refused(const std::string& what) { return error_reply(400, "bad_control", what); }

}  // namespace

// Each member is checked as it is read, and any unknown or out-of-range member rejects the whole
// request; for example status 600, or a path not starting with /v1/, gives a 400 bad_control
// answer.
Reply AnswerRules::add(const std::string& body) {
  auto req = parse_object(body);
  if (!req) return error_reply(400, "bad_request", "请求内容无法识别");
  const Json& c = *req;
  AnswerRule rule;
  for (const auto& [key, value] : c.items()) {
    if (key == "path" && value.is_string() && value.get<std::string>().rfind("/v1/", 0) == 0 &&
        value.get<std::string>().size() <= 512) {
      rule.path = value.get<std::string>();
    } else if (key == "method" && value.is_string() && value.get<std::string>().size() <= 16) {
      rule.method = value.get<std::string>();
    } else if (key == "answer" && value.is_string()) {
      rule.answer = value.get<std::string>();
    } else if (key == "status" && value.is_number_integer() && value.get<long>() >= 400 &&
               value.get<long>() <= 599) {
      rule.status = value.get<int>();
    } else if (key == "body") {
      rule.body = value;
    } else if (key == "raw" && value.is_string() && value.get<std::string>().size() <= 65536) {
      rule.raw = value.get<std::string>();
    } else if (key == "delay_ms" && value.is_number_integer() && value.get<long>() >= 0 &&
               value.get<long>() <= kMaxDelayMs) {
      rule.delay = std::chrono::milliseconds(value.get<long>());
    } else if (key == "times" && value.is_number_integer() && value.get<long>() >= 1) {
      rule.times = value.get<long>();
    } else if (key == "after_ms" && value.is_number_integer() && value.get<long>() >= 0 &&
               value.get<long>() <= kMaxDelayMs) {
      // after_ms counts from the moment the rule is added, not from the first matching request.
      rule.active_from = std::chrono::steady_clock::now() + std::chrono::milliseconds(value.get<long>());
    } else {
      return refused("bad or unknown member " + key);
    }
  }
  static const std::vector<std::string> answers = {"hang", "drop", "delay", "error"};
  if (std::find(answers.begin(), answers.end(), rule.answer) == answers.end())
    return refused("answer: hang, drop, delay or error");
  // An error rule that has neither a JSON body nor raw text gets a default JSON error body.
  if (rule.answer == "error" && rule.body.is_null() && rule.raw.empty())
    rule.body = {{"error", {{"code", "internal"}, {"message", "后台服务出错了"}}}};
  std::lock_guard lock(mutex_);
  // The cap applies only to rules added through control requests; the overload taking an
  // AnswerRule appends without checking it.
  if (rules_.size() >= kMaxRules) return refused("too many rules; clear them first");
  rules_.push_back(std::move(rule));
  Reply r;
  r.body = {{"ok", true}, {"rules", rules_.size()}};
  return r;
}

void AnswerRules::add(AnswerRule rule) {
  std::lock_guard lock(mutex_);
  rules_.push_back(std::move(rule));
}

void AnswerRules::clear() {
  std::lock_guard lock(mutex_);
  rules_.clear();
  // hang() compares this counter against the value it saw, so clearing the rules releases requests
  // that are hanging.
  ++generation_;
}

// Rules are tried in insertion order. A rule matches when its start time has passed, its path is a
// prefix of the request path, and its method is empty or equal. The copy is taken before the count
// drops, so a rule with times 1 is removed yet still answers this request.
std::optional<AnswerRule> AnswerRules::take(const std::string& method, const std::string& path) {
  std::lock_guard lock(mutex_);
  auto now = std::chrono::steady_clock::now();
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if (now < it->active_from || path.rfind(it->path, 0) != 0) continue;
    if (!it->method.empty() && it->method != method) continue;
    AnswerRule used = *it;
    // erase invalidates the iterator, which is why the function returns immediately afterwards.
    if (it->times && --*it->times == 0) rules_.erase(it);
    return used;
  }
  return std::nullopt;
}

}  // namespace qlm_core
