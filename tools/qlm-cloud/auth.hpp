// The desktop sign-in service: device-code requests with their PKCE check,
// desktop sessions with rotating refresh tokens, access tokens, console web
// sessions (cookie or entry ticket) and revocation. Time-driven changes (a
// request approved by itself, a request running out) are applied when the
// next call looks at the request, so the service needs no thread.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common.hpp"

namespace qlm_cloud {

inline constexpr const char* kSessionCookie = "qlm_session";

class AuthService {
 public:
  struct Options {
    std::string origin;  // https://host:port, no trailing "/"
    std::optional<std::chrono::milliseconds> approve_after;  // none: approval only by hand
    std::chrono::seconds expires_in{600};
    std::chrono::seconds interval{2};
    std::chrono::seconds access_ttl{3600};
  };

  explicit AuthService(Options options);

  // The service's operations (POST bodies as received).
  Answer start(const std::string& body);
  Answer poll(const std::string& body);
  Answer token(const std::string& body);
  Answer refresh(const std::string& body);
  Answer web_session(const std::string& authorization, const std::string& body);
  Answer revoke(const std::string& authorization, const std::string& body);

  // Console side: the signed-in user behind a session cookie value, or
  // nothing; and an entry ticket turned into a new cookie value.
  std::optional<Json> visitor(const std::string& cookie_value);
  std::optional<std::string> redeem_ticket(const std::string& ticket);

  // Device page: the request behind a display code (any case, "-" and
  // spaces ignored), and the user's decision on it.
  std::optional<Json> request_by_code(const std::string& code);
  std::optional<Json> decide_by_code(const std::string& code, bool approve);

  // Control.
  Answer control_approve(const Json& params);
  Answer control_deny(const Json& params);
  Answer control_expire(const Json& params);
  Answer control_new_session();
  Answer control_revoke_sessions(const Json& params);
  Answer control_expire_access_tokens();
  Answer control_web_session(const Json& params);
  Json state();

 private:
  enum class Status { pending, approved, denied, expired };

  struct DeviceRequest {
    std::string id;
    std::string display_code;
    std::string challenge;
    std::string state;
    Json client;
    std::optional<std::string> pairing_code;
    SteadyTime created;
    SteadyTime expires_at;
    Status status = Status::pending;
    std::optional<std::string> deny_reason;
    bool approved_for_poll = false;
    std::string auth_code;  // set on approval, for the browser callback
    bool consumed = false;  // tokens handed out (by poll or by token)
    int polls = 0;
  };

  struct Session {
    std::string id;
    std::string refresh_token;  // the current one
    bool revoked = false;
    bool paired = false;
    int refreshes = 0;
  };

  struct AccessToken {
    std::string session_id;
    SteadyTime expires;
  };

  struct Ticket {
    std::string session_id;
    SteadyTime expires;
  };

  struct WebSessionSettings {
    std::string mode = "auto";  // auto, cookie, ticket, both, status
    int status = 0;
    std::optional<std::string> code;
    Json cookie_patch;  // merge patch onto the cookie object
    std::optional<std::string> dashboard_url;
    std::optional<std::string> enter_url;  // "{ticket}" is replaced by a fresh ticket
  };

  void settle(DeviceRequest& r, SteadyTime now);
  void approve(DeviceRequest& r, bool for_poll);
  DeviceRequest* find_request(const std::string& id);
  DeviceRequest* newest_pending(SteadyTime now);
  DeviceRequest* pick_request(const Json& params, Answer& error);
  // Runs `act` under the lock on the request the control call names.
  Answer with_request(const Json& params, const std::function<Answer(DeviceRequest&)>& act);
  // Checks request_id and code_verifier of a poll or token body.
  DeviceRequest* verified_request(const Json& body, Answer& error);
  Json issue_session(bool paired);
  Json tokens_for(Session& s);
  Session* session_for_access(const std::string& authorization, Answer& error);
  Json callback_answer(const DeviceRequest& r, bool approved) const;
  static const char* status_name(Status s);

  Options options_;
  std::mutex mutex_;
  std::deque<DeviceRequest> requests_;           // oldest first, capped
  std::map<std::string, Session> sessions_;
  std::map<std::string, std::string> refresh_tokens_;  // every refresh token ever issued -> session
  std::map<std::string, AccessToken> access_tokens_;
  std::map<std::string, std::string> cookies_;   // cookie value -> session
  std::map<std::string, Ticket> tickets_;
  WebSessionSettings web_session_;
};

}  // namespace qlm_cloud
