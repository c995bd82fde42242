// The desktop sign-in service over https: one POST with a JSON body per
// operation, on the application's one HTTP client (no proxy, no redirect,
// 1 MiB per answer).
#pragma once

#include <chrono>
#include <string>

#include "auth/api.h"

namespace qlm::auth {

// Largest answer read, successful or not; a larger successful answer is
// "bad_response".
inline constexpr uint64_t kMaxAnswerBytes = 1048576;

struct ClientSettings {
  // The service's base URL without a trailing "/" ("…/api/v1/desktop-auth").
  std::string base;
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds deadline{20000};
  // A refresh's answer is awaited longer than the others': the service
  // rotates the token as it answers, so a late answer still carries the
  // only token that stays valid.
  std::chrono::milliseconds refresh_deadline{120000};
};

class DesktopAuthClient : public AuthApi {
 public:
  explicit DesktopAuthClient(ClientSettings settings);

  ApiResult<StartResponse> start(const Json& body) override;
  ApiResult<PollStatus> poll(const std::string& request_id, const std::string& code_verifier) override;
  ApiResult<Tokens> token(const std::string& request_id, const std::string& code,
                          const std::string& code_verifier) override;
  ApiResult<Tokens> refresh(const std::string& refresh_token) override;
  ApiResult<WebSession> web_session(const std::string& access_token, bool ticket) override;
  std::optional<ApiError> revoke(const std::optional<std::string>& bearer,
                                 const std::optional<std::string>& refresh_token) override;

  // The one transport: POST `base` + `path` with the body (its keys go out
  // sorted) and the bearer when given. A successful answer's body as JSON,
  // null when it is not JSON.
  ApiResult<Json> post_json(const std::string& path, const std::optional<std::string>& bearer, const Json& body);
  ApiResult<Json> post_json(const std::string& path, const std::optional<std::string>& bearer, const Json& body,
                            std::chrono::milliseconds deadline);

 private:
  const ClientSettings settings_;
};

}  // namespace qlm::auth
