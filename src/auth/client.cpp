/*
 * Implements AuthApi over HTTPS. Each operation builds a JSON body, sends it through post_json,
 * and read_answer turns the JSON into that operation's record, or into a 502 "bad_response" error
 * when the reader refuses it. post_json sorts the network result into three outcomes: no HTTP
 * answer, an error status (with its "code" and Retry-After), or a successful body as JSON. Revoke
 * is the one operation that reads no record and only reports failure.
 */
#include "auth/client.h"

#include "auth/json_text.h"
#include "net/http.h"

namespace qlm::auth {

namespace {

template <typename T, typename Read>
ApiResult<T> read_answer(ApiResult<Json> answer, Read read) {
  // A transport or status error passes through unchanged; only a successful answer reaches the
  // reader.
  if (auto* err = std::get_if<ApiError>(&answer)) return *err;
  auto value = read(std::get<Json>(answer));
  // A null value (what post_json gives for a non-JSON body) is neither an object nor an array, so
  // the reader refuses it and it becomes "bad_response".
  if (!value) return ApiError::bad_response();
  return std::move(*value);
}

}  // namespace

DesktopAuthClient::DesktopAuthClient(ClientSettings settings) : settings_(std::move(settings)) {}

ApiResult<Json> DesktopAuthClient::post_json(const std::string& path, const std::optional<std::string>& bearer,
                                             const Json& body) {
  // Every operation except refresh uses this default deadline.
  return post_json(path, bearer, body, settings_.deadline);
}

ApiResult<Json> DesktopAuthClient::post_json(const std::string& path, const std::optional<std::string>& bearer,
                                             const Json& body, std::chrono::milliseconds deadline) {
  net::Request req =
      net::capped_https_request("POST", settings_.base + path, deadline, kMaxAnswerBytes, kMaxAnswerBytes);
  req.headers.emplace_back("User-Agent", settings_.user_agent);
  // start, poll, token and refresh pass no bearer; web_session passes the access token; revoke
  // passes whatever its caller gives.
  if (bearer) req.headers.emplace_back("Authorization", "Bearer " + *bearer);
  // nlohmann::json keeps object keys sorted, so the body goes out sorted.
  req.body = body.dump();
  req.content_type = "application/json";
  req.connect_timeout = settings_.connect_timeout;
  const net::Response res = net::perform(req);

  // Without a finished status line and headers there is no status to report, so the failure counts
  // as Transport.
  if (!res.head_done) return ApiError::transport();
  const auto status = static_cast<uint16_t>(res.status);
  if (res.status >= 400) {
    std::optional<std::string> code;
    // An error body is read only when it arrived whole; a truncated one still reports its status,
    // just without a code. For example, a 400 with {"code":"pairing_not_found"} and "Retry-After:
    // 5" becomes http(400, "pairing_not_found", 5).
    if (res.complete) {
      auto parsed = parse_json_text(res.body);
      if (parsed && parsed->is_object()) {
        auto it = parsed->find("code");
        if (it != parsed->end() && it->is_string()) code = it->get<std::string>();
      }
    }
    std::optional<uint64_t> retry_after;
    // Retry-After is read for any error status; a non-numeric value leaves it empty.
    if (auto header = res.header("retry-after")) retry_after = parse_retry_after(*header);
    return ApiError::http(status, std::move(code), retry_after);
  }
  // A redirect is never followed (it would carry the body, tokens and codes
  // included, elsewhere): it is an answer the client cannot use.
  if (res.status >= 300) return ApiError::bad_response();
  // A successful body cut off at the size cap is unusable.
  if (!res.complete) return ApiError::bad_response();
  auto parsed = parse_json_text(res.body);
  // A body that is not JSON becomes null rather than an error, so the record reader decides. For
  // revoke, which reads nothing, any 2xx answer counts as success.
  return parsed ? std::move(*parsed) : Json(nullptr);
}

ApiResult<StartResponse> DesktopAuthClient::start(const Json& body) {
  return read_answer<StartResponse>(post_json("/start", std::nullopt, body), read_start_response);
}

ApiResult<PollStatus> DesktopAuthClient::poll(const std::string& request_id, const std::string& code_verifier) {
  Json body = {{"code_verifier", code_verifier}, {"request_id", request_id}};
  return read_answer<PollStatus>(post_json("/poll", std::nullopt, body), read_poll_status);
}

ApiResult<Tokens> DesktopAuthClient::token(const std::string& request_id, const std::string& code,
                                           const std::string& code_verifier) {
  Json body = {{"code", code}, {"code_verifier", code_verifier}, {"request_id", request_id}};
  return read_answer<Tokens>(post_json("/token", std::nullopt, body), read_tokens);
}

ApiResult<Tokens> DesktopAuthClient::refresh(const std::string& refresh_token) {
  Json body = {{"refresh_token", refresh_token}};
  // Only refresh waits the longer refresh_deadline.
  return read_answer<Tokens>(post_json("/refresh", std::nullopt, body, settings_.refresh_deadline), read_tokens);
}

ApiResult<WebSession> DesktopAuthClient::web_session(const std::string& access_token, bool ticket) {
  Json body = {{"delivery", ticket ? "ticket" : "cookie"}};
  return read_answer<WebSession>(post_json("/web-session", access_token, body), read_web_session);
}

std::optional<ApiError> DesktopAuthClient::revoke(const std::optional<std::string>& bearer,
                                                  const std::optional<std::string>& refresh_token) {
  // Starting from an empty object makes the body "{}", not "null", when no refresh token is given.
  Json body = Json::object();
  if (refresh_token) body["refresh_token"] = *refresh_token;
  auto answer = post_json("/revoke", bearer, body);
  // Only failure is reported; a successful answer's body is discarded unread.
  if (auto* err = std::get_if<ApiError>(&answer)) return *err;
  return std::nullopt;
}

}  // namespace qlm::auth
