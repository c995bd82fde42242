// A scripted desktop sign-in service for the sign-in tests: each operation
// answers from its own queue and records what it was asked.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "auth/api.h"

namespace qlm::auth {

// `session` defaults to "s-1". Pass std::nullopt to get tokens with no session id.
inline Tokens make_tokens(std::string access, std::string refresh, std::optional<std::string> session = "s-1") {
  Tokens t;
  t.access_token = std::move(access);
  t.refresh_token = std::move(refresh);
  t.session_id = std::move(session);
  return t;
}

// The request id, display code and page are fixed, so tests can compare views and opened URLs with
// make_start()'s values. Only the lifetime and the poll interval vary.
inline StartResponse make_start(uint64_t expires_in = 600, uint64_t interval = 2) {
  StartResponse s;
  s.request_id = "req-1";
  s.display_code = "K7QX2P";
  s.verification_uri_complete = "https://app.quillmarsh.com/device?code=K7QX2P";
  s.expires_in = expires_in;
  s.interval = interval;
  return s;
}

// Each call first records its arguments under `mu`, then runs its hook if one is set, then answers
// from an override function if set, or else from its Script.
class FakeAuthApi : public AuthApi {
 public:
  // Queued answers are handed out front first. Once the queue is empty, `fallback` answers every
  // further call, so one fallback can serve a whole flow.
  template <typename T>
  struct Script {
    std::deque<ApiResult<T>> answers;
    ApiResult<T> fallback;
    ApiResult<T> next() {
      if (answers.empty()) return fallback;
      auto a = answers.front();
      answers.pop_front();
      return a;
    }
  };

  // `index` is the number of earlier start calls, starting at 0. The hook runs with the lock
  // released, so a test can block one start (see StartGates) while other calls on the fake still
  // get recorded.
  ApiResult<StartResponse> start(const Json& body) override {
    std::function<void(size_t)> hold;
    size_t index = 0;
    {
      std::lock_guard<std::mutex> g(mu);
      index = start_bodies.size();
      start_bodies.push_back(body);
      hold = on_start;
    }
    if (hold) hold(index);
    std::lock_guard<std::mutex> g(mu);
    // When start_for is set, it answers every start by its index, and the `starts` script is not
    // touched.
    if (start_for) return start_for(index);
    return starts.next();
  }
  // Only the request id is recorded. The verifier is ignored.
  ApiResult<PollStatus> poll(const std::string& request_id, const std::string&) override {
    std::lock_guard<std::mutex> g(mu);
    poll_ids.push_back(request_id);
    return polls.next();
  }
  // The request id is ignored. The code and the verifier are kept in parallel vectors, one entry
  // per call.
  ApiResult<Tokens> token(const std::string&, const std::string& code, const std::string& verifier) override {
    std::lock_guard<std::mutex> g(mu);
    token_codes.push_back(code);
    token_verifiers.push_back(verifier);
    return tokens.next();
  }
  ApiResult<Tokens> refresh(const std::string& refresh_token) override {
    std::function<void()> hold;
    {
      std::lock_guard<std::mutex> g(mu);
      refreshed.push_back(refresh_token);
      hold = on_refresh;
    }
    if (hold) hold();
    std::lock_guard<std::mutex> g(mu);
    return refreshes.next();
  }
  ApiResult<WebSession> web_session(const std::string& access_token, bool ticket) override {
    std::function<void()> hold;
    {
      std::lock_guard<std::mutex> g(mu);
      web_session_tokens.push_back(access_token);
      web_session_tickets.push_back(ticket);
      hold = on_web_session;
    }
    if (hold) hold();
    std::lock_guard<std::mutex> g(mu);
    if (web_session_for) return web_session_for(access_token);
    return web_sessions.next();
  }
  // An absent bearer or token is recorded as an empty string. Revoke has no script and always
  // reports success, after on_revoke runs outside the lock.
  std::optional<ApiError> revoke(const std::optional<std::string>& bearer,
                                 const std::optional<std::string>& refresh_token) override {
    std::function<void()> noted;
    {
      std::lock_guard<std::mutex> g(mu);
      revoked.emplace_back(bearer.value_or(""), refresh_token.value_or(""));
      noted = on_revoke;
    }
    if (noted) noted();
    return std::nullopt;
  }

  // Takes the lock because a sign-in thread may still be calling refresh while a test reads the
  // count.
  size_t refresh_count() {
    std::lock_guard<std::mutex> g(mu);
    return refreshed.size();
  }

  // Guards the scripts and the recorded calls. The hooks run without it.
  std::mutex mu;
  // A default PollStatus counts as pending in the flow tests. An unscripted token call answers
  // invalid_code, and unscripted refresh and web-session calls fail as transport errors.
  Script<StartResponse> starts{{}, make_start()};
  Script<PollStatus> polls{{}, PollStatus{}};
  Script<Tokens> tokens{{}, ApiError::http(400, "invalid_code")};
  Script<Tokens> refreshes{{}, ApiError::transport()};
  Script<WebSession> web_sessions{{}, ApiError::transport()};
  // Called outside the lock before a refresh or web-session answer: tests
  // hold a request in flight with it.
  std::function<void()> on_refresh;
  // Gets the 0-based index of the start call, the same value that start_for receives.
  std::function<void(size_t call)> on_start;
  std::function<ApiResult<StartResponse>(size_t call)> start_for;
  std::function<void()> on_web_session;
  std::function<void()> on_revoke;
  // When set, answers by the token instead of the queue.
  std::function<ApiResult<WebSession>(const std::string&)> web_session_for;

  std::vector<Json> start_bodies;
  std::vector<std::string> poll_ids;
  std::vector<std::string> token_codes;
  std::vector<std::string> token_verifiers;
  std::vector<std::string> refreshed;
  std::vector<std::string> web_session_tokens;
  std::vector<bool> web_session_tickets;
  std::vector<std::pair<std::string, std::string>> revoked;
};

}  // namespace qlm::auth

namespace qlm::auth {
// Readable test failures.
inline void PrintTo(const ApiError& e, std::ostream* os) {
  // googletest finds this PrintTo by argument-dependent lookup. A transport error prints only its
  // kind, and a missing code or retry_after is shown as "-".
  if (e.is_transport()) {
    *os << "Transport";
    return;
  }
  *os << "HttpStatus " << e.status << " code=" << e.code.value_or("-")
      << " retry_after=" << (e.retry_after ? std::to_string(*e.retry_after) : "-");
}
}  // namespace qlm::auth
