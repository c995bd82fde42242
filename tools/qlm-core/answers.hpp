// Scripted answers for the core's HTTP interface: requests that hang, lose
// their connection, wait, or fail with a chosen status, so tests can watch
// the application cope with a core that stops answering.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "model.hpp"

namespace qlm_core {

struct AnswerRule {
  std::string path = "/v1/";  // prefix of the request path
  std::string method;         // empty: any method
  std::string answer;         // hang, drop, delay, error
  int status = 500;
  Json body;                  // error answer, JSON
  std::string raw;            // error answer as text/html instead, when set
  std::chrono::milliseconds delay{0};
  std::optional<long> times;  // requests left to answer so; none: every one
  SteadyTime active_from{};
};

class AnswerRules {
 public:
  // Adds the rule a control request describes; the answer for that request.
  Reply add(const std::string& body);
  void add(AnswerRule rule);
  void clear();
  // The first rule in force for this request, counted as used.
  std::optional<AnswerRule> take(const std::string& method, const std::string& path);
  // Changes whenever the rules are cleared, so hung requests can let go.
  std::uint64_t generation() const { return generation_.load(); }

 private:
  std::mutex mutex_;
  std::vector<AnswerRule> rules_;
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace qlm_core
