// The desktop sign-in service as the application sees it: its records, how
// its answers are read, its one failure type, and the interface of its six
// operations (the HTTP client implements it; tests use fakes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace qlm::auth {

using Json = nlohmann::json;

// The failure of a request to the service: no HTTP answer (Transport), or an
// answer with a status from 400 on, or an unreadable successful answer
// (status 502, code "bad_response").
struct ApiError {
  enum class Kind { Transport, HttpStatus };
  Kind kind = Kind::Transport;
  uint16_t status = 0;
  std::optional<std::string> code;
  std::optional<uint64_t> retry_after;

  static ApiError transport() { return {}; }
  static ApiError http(uint16_t status, std::optional<std::string> code = std::nullopt,
                       std::optional<uint64_t> retry_after = std::nullopt) {
    return {Kind::HttpStatus, status, std::move(code), retry_after};
  }
  static ApiError bad_response() { return http(502, "bad_response"); }
  bool is_transport() const { return kind == Kind::Transport; }
  bool operator==(const ApiError&) const = default;
};

template <typename T>
using ApiResult = std::variant<T, ApiError>;

struct StartResponse {
  std::string request_id;
  std::string display_code;
  std::optional<std::string> verification_uri;
  std::string verification_uri_complete;
  uint64_t expires_in = 600;
  uint64_t interval = 2;
};

struct NamedRef {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> display_name;
  std::optional<std::string> username;
};

struct Tokens {
  std::string access_token;
  std::optional<std::string> access_expires_at;
  std::string refresh_token;
  std::optional<std::string> session_id;
  std::optional<NamedRef> user;
  std::optional<NamedRef> tenant;
  std::optional<bool> paired;
};

struct ServiceCookie {
  std::string name;
  std::string value;
  std::string path = "/";
  std::optional<std::string> domain;
  bool http_only = true;
  bool secure = true;
  std::optional<std::string> same_site;
  std::optional<int64_t> max_age;
};

struct PollStatus {
  enum class Kind { Pending, SlowDown, Denied, TooManyAttempts, Expired, Approved };
  Kind kind = Kind::Pending;
  std::optional<uint64_t> interval;  // SlowDown
  std::optional<Tokens> tokens;      // Approved
};

struct WebSession {
  // Cookie form; `enter_url` empty.
  std::optional<ServiceCookie> cookie;
  std::optional<std::string> dashboard_url;
  // Ticket form.
  std::optional<std::string> enter_url;
};

// The readers of successful answers: a record is a JSON object (unknown keys
// ignored) or an array of its fields in order, trailing optional fields left
// out. Nothing when the value does not have the record's shape.
std::optional<StartResponse> read_start_response(const Json& value);
std::optional<Tokens> read_tokens(const Json& value);
std::optional<NamedRef> read_named_ref(const Json& value);
std::optional<ServiceCookie> read_service_cookie(const Json& value);
// The poll answer's "status" member and friends; nothing: "bad_response".
std::optional<PollStatus> read_poll_status(const Json& value);
std::optional<WebSession> read_web_session(const Json& value);

// The Retry-After header: an unsigned decimal count of seconds (a leading
// "+" allowed, white space around it trimmed); nothing for anything else.
std::optional<uint64_t> parse_retry_after(std::string_view header);

// The six operations of the desktop sign-in service. Each blocks its thread
// (at most the client's time limit) and never retries, sleeps or logs.
class AuthApi {
 public:
  virtual ~AuthApi() = default;
  virtual ApiResult<StartResponse> start(const Json& body) = 0;
  virtual ApiResult<PollStatus> poll(const std::string& request_id, const std::string& code_verifier) = 0;
  virtual ApiResult<Tokens> token(const std::string& request_id, const std::string& code,
                                  const std::string& code_verifier) = 0;
  virtual ApiResult<Tokens> refresh(const std::string& refresh_token) = 0;
  virtual ApiResult<WebSession> web_session(const std::string& access_token, bool ticket) = 0;
  virtual std::optional<ApiError> revoke(const std::optional<std::string>& bearer,
                                         const std::optional<std::string>& refresh_token) = 0;
};

}  // namespace qlm::auth
