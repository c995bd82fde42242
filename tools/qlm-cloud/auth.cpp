/*
 * Implements the sign-in service declared in auth.hpp. A desktop client calls start to open a
 * device request, then poll or token with its PKCE verifier, and receives a session whose refresh
 * token rotates on each refresh. The device page and the control calls move a request from pending
 * to approved, denied or expired, and settle applies automatic approval and expiry whenever a
 * request is read. All maps and the request deque are guarded by mutex_, and the private helpers
 * rely on their caller holding it. Access tokens, entry tickets and cookies each map back to a
 * session id, and revocation only flags the session.
 */
#include "auth.hpp"

#include <algorithm>
#include <cctype>

namespace qlm_cloud {

namespace {

// Cap on the request deque. start drops the oldest requests beyond 1000, so an older request id or
// display code can stop resolving once enough newer requests arrive.
constexpr std::size_t kMaxRequests = 1000;
// Entry tickets issued by web_session can be redeemed for two minutes.
constexpr std::chrono::seconds kTicketLife{120};
// Cookie max_age in seconds: 86400 = 24 × 3600, one day.
constexpr long kCookieMaxAge = 86400;

// Tests for the RFC 3986 unreserved characters. The cast to unsigned char keeps isalnum defined
// for bytes above 127.
bool unreserved(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
         c == '~';
}

// True only for a JSON string whose length lies in [min, max] and whose characters are all
// unreserved. A number, null or missing value returns false instead of throwing.
bool token_text(const Json& v, std::size_t min, std::size_t max) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s.size() >= min && s.size() <= max && std::all_of(s.begin(), s.end(), unreserved);
}

// Returns the text after a case-sensitive "Bearer " prefix, or an empty string when the prefix is
// absent. A header of exactly "Bearer " also yields an empty string, which callers treat as a
// missing token.
std::string bearer(const std::string& authorization) {
  const std::string prefix = "Bearer ";
  if (authorization.compare(0, prefix.size(), prefix) != 0) return "";
  return authorization.substr(prefix.size());
}

// Builds an 8-character code from 8 random bytes. Each byte is read back from its two hex digits
// and reduced modulo 32 to index the 32-letter alphabet. For example, byte 0x4a = 74, and 74 % 32
// = 10, which selects 'L'.
std::string make_display_code() {
  static const char* alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";  // no 0/O, 1/I
  std::string hex = random_hex(8);
  std::string code;
  for (std::size_t i = 0; i < 8; ++i)
    code += alphabet[std::stoi(hex.substr(i * 2, 2), nullptr, 16) % 32];
  return code;
}

// Drops hyphens and spaces and upper-cases the rest. Both "abcd-efgh" and "ABCD EFGH" become
// "ABCDEFGH", which can then be compared with stored display codes.
std::string normalise_code(const std::string& code) {
  std::string out;
  for (char c : code) {
    if (c == '-' || c == ' ') continue;
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

// Shared 400 answer with the invalid_request code, used for malformed client bodies.
Answer bad_request(const std::string& message) {
  return Answer::error(400, "invalid_request", message);
}

// Accepts a body only when it parses to a JSON object. Arrays, scalars, oversized or too-deep
// text, and unparsable text all yield nullopt.
std::optional<Json> body_object(const std::string& body) {
  auto v = parse_json(body);
  if (!v || !v->is_object()) return std::nullopt;
  return v;
}

// Fixed user and tenant objects, returned with every token set and every visitor lookup, whatever
// the session.
const Json kUser = {{"id", "u_1001"},
                    {"name", "林小舟"},
                    {"display_name", "林小舟"},
                    {"username", "linxiaozhou"}};
const Json kTenant = {{"id", "t_42"}, {"name", "溪石舟演示团队"}};

}  // namespace

AuthService::AuthService(Options options) : options_(std::move(options)) {}

const char* AuthService::status_name(Status s) {
  switch (s) {
    case Status::pending: return "pending";
    case Status::approved: return "approved";
    case Status::denied: return "denied";
    case Status::expired: return "expired";
  }
  return "pending";
}

// Applies time-based changes to a pending request only. Expiry wins when both deadlines have
// passed, and any other status is left alone, so a request approved in time never expires later.
// Example: with expires_in 600 s and approve_after 5 s, a poll at 6 s approves the request, while
// a first look at 601 s expires it.
void AuthService::settle(DeviceRequest& r, SteadyTime now) {
  if (r.status != Status::pending) return;
  if (now >= r.expires_at) {
    r.status = Status::expired;
  } else if (options_.approve_after && now >= r.created + *options_.approve_after) {
    // Automatic approval counts as a poll approval, so the next poll hands out tokens.
    approve(r, true);
    log_line("sign-in request " + r.id + " approved by itself");
  }
}

// An existing auth_code is kept. Approving the same request again therefore leaves a code already
// sent to the browser callback valid.
void AuthService::approve(DeviceRequest& r, bool for_poll) {
  r.status = Status::approved;
  r.approved_for_poll = for_poll;
  if (r.auth_code.empty()) r.auth_code = "ac_" + random_base64url(24);
}

// Linear search over the deque. Callers use the returned pointer only while they still hold the
// lock.
AuthService::DeviceRequest* AuthService::find_request(const std::string& id) {
  for (auto& r : requests_)
    if (r.id == id) return &r;
  return nullptr;
}

// Walks the requests newest first, settling each one on the way. Requests that have just expired
// or been approved are skipped, and the most recent one still pending is returned.
AuthService::DeviceRequest* AuthService::newest_pending(SteadyTime now) {
  for (auto it = requests_.rbegin(); it != requests_.rend(); ++it) {
    settle(*it, now);
    if (it->status == Status::pending) return &*it;
  }
  return nullptr;
}

// Mints a new access token on every call and records its steady-clock expiry. The ISO expiry in
// the reply is computed separately from the system clock with the same ttl. The session's current
// refresh token is returned as it is, so refresh must rotate it before calling this.
Json AuthService::tokens_for(Session& s) {
  std::string access = "at_" + random_base64url(32);
  access_tokens_[access] = {s.id, SteadyClock::now() + options_.access_ttl};
  return {{"access_token", access},
          {"access_expires_at", iso_time_from_now(options_.access_ttl)},
          {"refresh_token", s.refresh_token},
          {"session_id", s.id},
          {"user", kUser},
          {"tenant", kTenant},
          {"paired", s.paired}};
}

// The new refresh token is registered in refresh_tokens_ so that refresh can later map it back to
// this session id.
Json AuthService::issue_session(bool paired) {
  Session s;
  s.id = "ses_" + random_hex(8);
  s.refresh_token = "rt_" + random_base64url(32);
  s.paired = paired;
  refresh_tokens_[s.refresh_token] = s.id;
  // Binds a reference to the map element, so tokens_for sees the stored session and not the local
  // copy.
  auto& stored = sessions_[s.id] = s;
  log_line("session " + s.id + " started");
  return tokens_for(stored);
}

// Every field is validated before the lock is taken, so a malformed body returns without touching
// shared state.
Answer AuthService::start(const std::string& body) {
  auto req = body_object(body);
  if (!req) return bad_request("请求体不是 JSON 对象");
  const Json& r = *req;
  const Json challenge = r.value("code_challenge", Json());
  // The challenge must be exactly 43 unreserved characters, the length of an unpadded base64url
  // SHA-256 digest (32 bytes give 40 + 3 characters).
  if (!token_text(challenge, 43, 43)) return bad_request("code_challenge 无效");
  if (r.value("code_challenge_method", Json()) != "S256")
    return Answer::error(400, "unsupported_challenge_method", "只支持 S256");
  // state is later copied into the callback URL. Only 1 to 512 unreserved characters pass this
  // check.
  if (!token_text(r.value("state", Json()), 1, 512)) return bad_request("state 无效");
  if (!r.contains("client") || !r["client"].is_object()) return bad_request("缺少 client");
  // pairing_code may be absent, but when present it must be a string. Its presence later marks the
  // issued session as paired.
  if (r.contains("pairing_code") && !r["pairing_code"].is_string())
    return bad_request("pairing_code 无效");

  std::lock_guard lock(mutex_);
  DeviceRequest d;
  d.id = "dr_" + random_hex(12);
  d.display_code = make_display_code();
  d.challenge = challenge.get<std::string>();
  d.state = r["state"].get<std::string>();
  d.client = r["client"];
  if (r.contains("pairing_code")) d.pairing_code = r["pairing_code"].get<std::string>();
  d.created = SteadyClock::now();
  d.expires_at = d.created + options_.expires_in;
  requests_.push_back(d);
  while (requests_.size() > kMaxRequests) requests_.pop_front();
  log_line("sign-in request " + d.id + " started");

  // expires_in and interval are sent as whole seconds.
  return Answer::json(200, {{"request_id", d.id},
                            {"display_code", d.display_code},
                            {"verification_uri", options_.origin + "/device"},
                            {"verification_uri_complete",
                             options_.origin + "/device?code=" + d.display_code},
                            {"expires_in", options_.expires_in.count()},
                            {"interval", options_.interval.count()}});
}

// Checks the shape of both fields before the lookup, then checks possession: the base64url SHA-256
// of the verifier must equal the stored challenge. Each failure fills error and returns null. A
// bad shape gives 400, an unknown id gives 404, and a verifier that does not match gives 400.
AuthService::DeviceRequest* AuthService::verified_request(const Json& body, Answer& error) {
  if (!token_text(body.value("request_id", Json()), 1, 128)) {
    error = bad_request("request_id 无效");
    return nullptr;
  }
  const Json verifier = body.value("code_verifier", Json());
  if (!token_text(verifier, 43, 128)) {
    error = bad_request("code_verifier 无效");
    return nullptr;
  }
  DeviceRequest* r = find_request(body["request_id"].get<std::string>());
  if (!r) {
    error = Answer::error(404, "request_not_found", "没有这个登录请求");
    return nullptr;
  }
  if (sha256_base64url(verifier.get<std::string>()) != r->challenge) {
    error = Answer::error(400, "invalid_code_verifier", "code_verifier 与 code_challenge 不符");
    return nullptr;
  }
  return r;
}

Answer AuthService::poll(const std::string& body) {
  auto req = body_object(body);
  if (!req) return bad_request("请求体不是 JSON 对象");
  std::lock_guard lock(mutex_);
  Answer error;
  DeviceRequest* r = verified_request(*req, error);
  if (!r) return error;
  // Every verified poll is counted, including those made after the request has finished. state()
  // reports the count.
  r->polls++;
  settle(*r, SteadyClock::now());
  switch (r->status) {
    case Status::pending:
      return Answer::json(200, {{"status", "pending"}});
    case Status::denied: {
      Json a = {{"status", "denied"}};
      if (r->deny_reason) a["reason"] = *r->deny_reason;
      return Answer::json(200, a);
    }
    case Status::expired:
      return Answer::json(200, {{"status", "expired"}});
    case Status::approved:
      break;
  }
  // A request approved only for the browser callback still looks pending to the poller. That
  // client must call token with the auth code instead.
  if (!r->approved_for_poll) return Answer::json(200, {{"status", "pending"}});
  if (r->consumed) return Answer::error(400, "request_used", "这个登录请求已经用过了");
  // Both poll and token set consumed under the lock before issuing a session, so tokens come out
  // of a request at most once across the two paths.
  r->consumed = true;
  // The session counts as paired when start carried a pairing_code.
  return Answer::json(200, {{"status", "approved"}, {"tokens", issue_session(r->pairing_code.has_value())}});
}

Answer AuthService::token(const std::string& body) {
  auto req = body_object(body);
  if (!req) return bad_request("请求体不是 JSON 对象");
  std::lock_guard lock(mutex_);
  Answer error;
  DeviceRequest* r = verified_request(*req, error);
  if (!r) return error;
  settle(*r, SteadyClock::now());
  const Json code = req->value("code", Json());
  // A wrong status, a non-string code and a code that does not match all get the same invalid_code
  // answer. A request that is already consumed is only reported after the code has matched.
  if (r->status != Status::approved || !code.is_string() || code != r->auth_code)
    return Answer::error(400, "invalid_code", "授权码无效");
  if (r->consumed) return Answer::error(400, "request_used", "这个登录请求已经用过了");
  r->consumed = true;
  return Answer::json(200, issue_session(r->pairing_code.has_value()));
}

// Rotates the refresh token. The presented token must equal the session's current one. Old tokens
// stay in refresh_tokens_, so reuse of an old token can be recognised.
Answer AuthService::refresh(const std::string& body) {
  auto req = body_object(body);
  if (!req) return bad_request("请求体不是 JSON 对象");
  const Json token = req->value("refresh_token", Json());
  if (!token.is_string() || token.get_ref<const std::string&>().empty())
    return bad_request("缺少 refresh_token");

  std::lock_guard lock(mutex_);
  auto it = refresh_tokens_.find(token.get<std::string>());
  if (it == refresh_tokens_.end())
    return Answer::error(401, "invalid_refresh_token", "刷新令牌无效");
  // operator[] finds an existing entry here, because refresh_tokens_ is only filled with ids of
  // sessions already stored in sessions_, and sessions are never erased.
  Session& s = sessions_[it->second];
  if (s.revoked) return Answer::error(401, "session_revoked", "会话已被注销");
  if (s.refresh_token != it->first) {
    // A rotated-away token coming back means two holders: end the session.
    s.revoked = true;
    log_line("session " + s.id + " revoked: an old refresh token was used again");
    return Answer::error(401, "refresh_token_reused", "刷新令牌已被使用过");
  }
  // The new token is added next to the old one, and both map to this session, but only the new one
  // equals s.refresh_token. Example: refreshing rt_A yields rt_B; presenting rt_A again then
  // revokes the session.
  s.refresh_token = "rt_" + random_base64url(32);
  refresh_tokens_[s.refresh_token] = s.id;
  s.refreshes++;
  return Answer::json(200, tokens_for(s));
}

// Resolves an Authorization header to a session that is not revoked. A missing bearer token, an
// unknown or expired access token, and a revoked session each yield their own 401. Expired tokens
// are left in the map.
AuthService::Session* AuthService::session_for_access(const std::string& authorization,
                                                      Answer& error) {
  std::string token = bearer(authorization);
  if (token.empty()) {
    error = Answer::error(401, "missing_token", "缺少访问令牌");
    return nullptr;
  }
  auto it = access_tokens_.find(token);
  if (it == access_tokens_.end() || SteadyClock::now() >= it->second.expires) {
    error = Answer::error(401, "invalid_token", "访问令牌无效或已过期");
    return nullptr;
  }
  Session& s = sessions_[it->second.session_id];
  if (s.revoked) {
    error = Answer::error(401, "session_revoked", "会话已被注销");
    return nullptr;
  }
  return &s;
}

// In status mode the configured status and body are returned before any token or body check.
Answer AuthService::web_session(const std::string& authorization, const std::string& body) {
  std::lock_guard lock(mutex_);
  const WebSessionSettings& ws = web_session_;
  if (ws.mode == "status") {
    Json b = Json::object();
    if (ws.code) b = {{"code", *ws.code}, {"message", "网页会话被拒绝"}};
    return Answer::json(ws.status, b);
  }
  Answer error;
  Session* s = session_for_access(authorization, error);
  if (!s) return error;
  auto req = body_object(body);
  if (!req) return bad_request("请求体不是 JSON 对象");
  const Json delivery = req->value("delivery", Json());
  if (delivery != "cookie" && delivery != "ticket") return bad_request("delivery 无效");

  // auto follows the delivery the client asked for. The cookie, ticket and both modes ignore that
  // choice, so a client asking for a ticket may receive only a cookie.
  bool ticket = ws.mode == "ticket" || ws.mode == "both" || (ws.mode == "auto" && delivery == "ticket");
  bool cookie = ws.mode == "cookie" || ws.mode == "both" || (ws.mode == "auto" && delivery == "cookie");
  Json answer = Json::object();
  if (ticket) {
    auto now = SteadyClock::now();
    // Expired tickets are pruned each time a ticket is issued, so unredeemed ones do not pile up
    // in tickets_.
    std::erase_if(tickets_, [now](const auto& t) { return now >= t.second.expires; });
    std::string t = "tk_" + random_base64url(24);
    tickets_[t] = {s->id, now + kTicketLife};
    std::string url = ws.enter_url.value_or(options_.origin + "/enter?ticket={ticket}");
    // Only the first {ticket} placeholder is replaced, and 8 is its length. A URL without the
    // placeholder is returned unchanged.
    if (auto at = url.find("{ticket}"); at != std::string::npos) url.replace(at, 8, t);
    answer["enter_url"] = url;
  }
  if (cookie) {
    std::string value = "ck_" + random_base64url(24);
    // Each call mints a new cookie value. Older values for the same session keep working until the
    // session is revoked.
    cookies_[value] = s->id;
    Json c = {{"name", kSessionCookie}, {"value", value},       {"path", "/"},
              {"http_only", true},      {"secure", true},       {"same_site", "Lax"},
              {"max_age", kCookieMaxAge}};
    // Applies the configured JSON merge patch. Control settings can override cookie attributes
    // this way, or remove them with null.
    if (!ws.cookie_patch.is_null()) c.merge_patch(ws.cookie_patch);
    answer["cookie"] = c;
    answer["dashboard_url"] = ws.dashboard_url.value_or(options_.origin + "/dashboard");
  }
  return Answer::json(200, answer);
}

// Ends whichever sessions the bearer access token and the refresh_token field point to, which may
// be two different ones. The lambda skips unknown or already revoked sessions, so each revocation
// is logged once.
Answer AuthService::revoke(const std::string& authorization, const std::string& body) {
  auto req = body_object(body);
  if (!req) return bad_request("请求体不是 JSON 对象");
  std::lock_guard lock(mutex_);
  auto end = [this](const std::string& session_id, const char* how) {
    auto it = sessions_.find(session_id);
    if (it == sessions_.end() || it->second.revoked) return;
    it->second.revoked = true;
    log_line("session " + session_id + " revoked by " + how);
  };
  std::string access = bearer(authorization);
  // The access token is looked up without an expiry check, so an expired token still revokes its
  // session.
  if (auto it = access_tokens_.find(access); !access.empty() && it != access_tokens_.end())
    end(it->second.session_id, "access token");
  const Json refresh = req->value("refresh_token", Json());
  if (refresh.is_string()) {
    if (auto it = refresh_tokens_.find(refresh.get<std::string>()); it != refresh_tokens_.end())
      end(it->second, "refresh token");
  }
  // Unknown tokens are not an error: revocation is idempotent.
  return Answer::json(200, {{"ok", true}});
}

// A cookie counts only while its session exists and is not revoked. Revocation never removes
// cookie entries.
std::optional<Json> AuthService::visitor(const std::string& cookie_value) {
  std::lock_guard lock(mutex_);
  auto it = cookies_.find(cookie_value);
  if (it == cookies_.end()) return std::nullopt;
  auto s = sessions_.find(it->second);
  if (s == sessions_.end() || s->second.revoked) return std::nullopt;
  return Json{{"session_id", s->first}, {"user", kUser}, {"tenant", kTenant}};
}

// The ticket is erased before the expiry and revocation checks, so a failed redemption also uses
// it up. On success a new cookie value is bound to the ticket's session.
std::optional<std::string> AuthService::redeem_ticket(const std::string& ticket) {
  std::lock_guard lock(mutex_);
  auto it = tickets_.find(ticket);
  if (it == tickets_.end()) return std::nullopt;
  Ticket t = it->second;
  tickets_.erase(it);  // single use
  if (SteadyClock::now() >= t.expires || sessions_[t.session_id].revoked) return std::nullopt;
  std::string value = "ck_" + random_base64url(24);
  cookies_[value] = t.session_id;
  return value;
}

// The approved callback carries the code and state, and the denied one carries state with
// error=access_denied. Both auth_code and state consist of unreserved characters, so they are
// inserted without encoding.
Json AuthService::callback_answer(const DeviceRequest& r, bool approved) const {
  Json a = {{"request_id", r.id}, {"state", r.state}, {"display_code", r.display_code}};
  if (approved) {
    a["code"] = r.auth_code;
    a["callback"] = "quillmarsh://auth/callback?code=" + r.auth_code + "&state=" + r.state;
  } else {
    a["callback"] = "quillmarsh://auth/callback?state=" + r.state + "&error=access_denied";
  }
  return a;
}

// Searches newest first, so the most recent request with a matching display code wins. The request
// is settled before its status is reported, and the reply includes the auth code when the request
// is approved.
std::optional<Json> AuthService::request_by_code(const std::string& code) {
  std::lock_guard lock(mutex_);
  auto now = SteadyClock::now();
  std::string wanted = normalise_code(code);
  for (auto it = requests_.rbegin(); it != requests_.rend(); ++it) {
    if (it->display_code != wanted) continue;
    settle(*it, now);
    Json a = callback_answer(*it, it->status == Status::approved);
    a["status"] = status_name(it->status);
    a["client"] = it->client;
    return a;
  }
  return std::nullopt;
}

// Only a request still pending after settling can be decided; any other status is left as it is.
// The scope releases the lock before request_by_code takes it again, because std::mutex is not
// recursive.
std::optional<Json> AuthService::decide_by_code(const std::string& code, bool approve_it) {
  {
    std::lock_guard lock(mutex_);
    auto now = SteadyClock::now();
    std::string wanted = normalise_code(code);
    for (auto it = requests_.rbegin(); it != requests_.rend(); ++it) {
      if (it->display_code != wanted) continue;
      settle(*it, now);
      // The loop breaks instead of continuing, so an older request with the same display code is
      // never decided here.
      if (it->status != Status::pending) break;
      if (approve_it) {
        // Approval on the device page also lets the poller receive tokens.
        approve(*it, true);
      } else {
        it->status = Status::denied;
      }
      log_line("sign-in request " + it->id + (approve_it ? " approved" : " denied") +
               " on the device page");
      break;
    }
  }
  return request_by_code(code);
}

// With a request_id, picks that exact request whatever its status; without one, picks the newest
// pending request. Errors use a plain {"error": ...} body.
AuthService::DeviceRequest* AuthService::pick_request(const Json& params, Answer& error) {
  auto now = SteadyClock::now();
  DeviceRequest* r = nullptr;
  if (params.contains("request_id")) {
    if (!params["request_id"].is_string()) {
      error = Answer::json(400, {{"error", "request_id must be a string"}});
      return nullptr;
    }
    r = find_request(params["request_id"].get<std::string>());
    if (r) settle(*r, now);
  } else {
    r = newest_pending(now);
  }
  if (!r) error = Answer::json(404, {{"error", "no such sign-in request"}});
  return r;
}

// The lock covers both the lookup and act, so the pointer handed to act refers to a live deque
// element.
Answer AuthService::with_request(const Json& params,
                                 const std::function<Answer(DeviceRequest&)>& act) {
  std::lock_guard lock(mutex_);
  Answer error;
  DeviceRequest* r = pick_request(params, error);
  return r ? act(*r) : error;
}

// poll defaults to true. With poll false, only the callback code is issued and poll keeps
// answering pending. The request's current status is not checked before approving.
Answer AuthService::control_approve(const Json& params) {
  const Json poll = params.value("poll", Json(true));
  if (!poll.is_boolean()) return Answer::json(400, {{"error", "poll must be a boolean"}});
  return with_request(params, [&](DeviceRequest& r) {
    approve(r, poll.get<bool>());
    log_line("sign-in request " + r.id + " approved by control");
    return Answer::json(200, callback_answer(r, true));
  });
}

// Overwrites any status and replaces deny_reason, and an absent or null reason clears it. poll
// passes the reason on to the client.
Answer AuthService::control_deny(const Json& params) {
  const Json reason = params.value("reason", Json());
  if (!reason.is_null() && !reason.is_string())
    return Answer::json(400, {{"error", "reason must be a string"}});
  return with_request(params, [&](DeviceRequest& r) {
    r.status = Status::denied;
    r.deny_reason = reason.is_string() ? std::optional(reason.get<std::string>()) : std::nullopt;
    log_line("sign-in request " + r.id + " denied by control");
    return Answer::json(200, callback_answer(r, false));
  });
}

// Forces the expired status without changing expires_at.
Answer AuthService::control_expire(const Json& params) {
  return with_request(params, [](DeviceRequest& r) {
    r.status = Status::expired;
    return Answer::json(200, {{"request_id", r.id}});
  });
}

// Creates a paired session that is not tied to any device request.
Answer AuthService::control_new_session() {
  std::lock_guard lock(mutex_);
  return Answer::json(200, issue_session(true));
}

// Revokes every session not yet revoked, or only the one whose id equals session_id. The count
// leaves out sessions that were already revoked.
Answer AuthService::control_revoke_sessions(const Json& params) {
  std::lock_guard lock(mutex_);
  const Json id = params.value("session_id", Json());
  if (!id.is_null() && !id.is_string())
    return Answer::json(400, {{"error", "session_id must be a string"}});
  int count = 0;
  for (auto& [sid, s] : sessions_) {
    if (s.revoked || (id.is_string() && id != sid)) continue;
    s.revoked = true;
    count++;
  }
  return Answer::json(200, {{"revoked", count}});
}

// Drops all access tokens, so every client must refresh. The sessions themselves stay active.
Answer AuthService::control_expire_access_tokens() {
  std::lock_guard lock(mutex_);
  std::size_t n = access_tokens_.size();
  access_tokens_.clear();
  return Answer::json(200, {{"expired", n}});
}

// Builds the settings in a local copy and assigns web_session_ only after every field has passed,
// so a rejected call leaves the previous settings in force.
Answer AuthService::control_web_session(const Json& params) {
  if (!params.is_object()) return Answer::json(400, {{"error", "expected an object"}});
  WebSessionSettings ws;
  const Json mode = params.value("mode", Json("auto"));
  if (!mode.is_string()) return Answer::json(400, {{"error", "mode must be a string"}});
  ws.mode = mode.get<std::string>();
  static const char* modes[] = {"auto", "cookie", "ticket", "both", "status"};
  if (std::find(std::begin(modes), std::end(modes), ws.mode) == std::end(modes))
    return Answer::json(400, {{"error", "mode must be auto, cookie, ticket, both or status"}});
  const Json status = params.value("status", Json());
  if (ws.mode == "status") {
    // status is required, and limited to 200 to 599, only in status mode. Other modes keep status
    // 0.
    if (!status.is_number_integer() || status.get<int>() < 200 || status.get<int>() > 599)
      return Answer::json(400, {{"error", "mode status needs a status from 200 to 599"}});
    ws.status = status.get<int>();
  }
  // Accepts an absent, null or string value. Only a string fills out.
  auto optional_text = [&](const char* key, std::optional<std::string>& out) {
    const Json v = params.value(key, Json());
    if (v.is_string()) out = v.get<std::string>();
    return v.is_null() || v.is_string();
  };
  if (!optional_text("code", ws.code) || !optional_text("dashboard_url", ws.dashboard_url) ||
      !optional_text("enter_url", ws.enter_url))
    return Answer::json(400, {{"error", "code, dashboard_url and enter_url must be strings"}});
  ws.cookie_patch = params.value("cookie", Json());
  if (!ws.cookie_patch.is_null() && !ws.cookie_patch.is_object())
    return Answer::json(400, {{"error", "cookie must be an object"}});
  std::lock_guard lock(mutex_);
  web_session_ = ws;
  return Answer::json(200, {{"ok", true}});
}

// Settles every request first, so the listed statuses reflect the current time. Reading the state
// can therefore change a request's status.
Json AuthService::state() {
  std::lock_guard lock(mutex_);
  auto now = SteadyClock::now();
  Json requests = Json::array();
  for (auto& r : requests_) {
    settle(r, now);
    Json j = {{"request_id", r.id},       {"display_code", r.display_code},
              {"status", status_name(r.status)}, {"client", r.client},
              {"polls", r.polls},         {"consumed", r.consumed},
              {"approved_for_poll", r.approved_for_poll}};
    // An absent pairing_code or deny reason is reported as null.
    j["pairing_code"] = r.pairing_code ? Json(*r.pairing_code) : Json();
    j["reason"] = r.deny_reason ? Json(*r.deny_reason) : Json();
    requests.push_back(j);
  }
  Json sessions = Json::array();
  for (const auto& [id, s] : sessions_) {
    sessions.push_back({{"session_id", id},
                        {"revoked", s.revoked},
                        {"refresh_token", s.refresh_token},
                        {"refreshes", s.refreshes}});
  }
  return {{"requests", requests}, {"sessions", sessions}, {"web_session_mode", web_session_.mode}};
}

}  // namespace qlm_cloud
