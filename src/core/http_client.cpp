/*
 * Builds each request to the core from the supervisor's endpoint, with its bearer token, an
 * overall deadline and a body cap, and sorts the net::Response into a value or a CoreError.
 * core_request turns a text answer into JSON, while fetch_reference_image keeps raw bytes under a
 * larger cap. core_error_json gives every CoreError the JSON shape that callers such as core_call
 * pass on.
 */
#include "core/http_client.h"

#include "base/utf8.h"
#include "core/supervisor.h"
#include "net/http.h"
#include "net/json.h"
#include "platform/bridge_session.h"

namespace qlm::core {

// A page may hand an image it got back to native code whole, raw: the
// bridge reads messages that large.
static_assert(kMaxImageBytes <= platform::kMaxRawPayloadBytes);

nlohmann::ordered_json core_error_json(const CoreError& err) {
  switch (err.kind) {
    case CoreError::Kind::Unavailable:
      return {{"kind", "unavailable"}};
    case CoreError::Kind::BadResponse:
      return {{"kind", "bad_response"}};
    case CoreError::Kind::Status:
      // ordered_json keeps these keys in the order they are written here.
      return {{"body", err.body}, {"code", err.code}, {"kind", "status"}};
    case CoreError::Kind::TooLarge:
      return {{"kind", "too_large"}, {"max", err.max}};
  }
  // Reached only with a kind outside the enum.
  return {{"kind", "unavailable"}};
}

namespace {

net::Request request_to(const CoreEndpoint& ep, const std::string& method, const std::string& path,
                        std::chrono::milliseconds limit, const CancelToken& cancel) {
  net::Request req;
  req.cancel = cancel;
  req.method = method;
  req.url = ep.base_url + path;
  req.headers = {{"Authorization", "Bearer " + ep.token}};
  req.deadline = limit;
  // Both caps are the text limit; fetch_reference_image raises max_body afterwards for images.
  req.max_body = kMaxAnswerBytes;
  req.max_error_body = kMaxAnswerBytes;
  return req;
}

// The JSON of an error answer read whole; null otherwise.
nlohmann::ordered_json error_body(const net::Response& r) {
  // A cut-off or over-cap error body is not parsed, so the Status error then carries null.
  if (!r.complete || r.over_max) return nullptr;
  auto v = net::parse_json(utf8_lossy(r.body));
  return v.is_discarded() ? nlohmann::ordered_json(nullptr) : v;
}

}  // namespace

CoreResult<nlohmann::ordered_json> core_request(CoreSupervisor& sup, const std::string& method, const std::string& path,
                                                const std::optional<nlohmann::ordered_json>& body,
                                                std::chrono::milliseconds limit, const CancelToken& cancel) {
  if (!net::is_http_token(method)) return CoreError::bad_response();
  auto ep = core_endpoint(sup);
  if (!ep) return CoreError::unavailable();

  net::Request req = request_to(*ep, method, path, limit, cancel);
  // Invalid UTF-8 inside a string is replaced on dump instead of throwing.
  if (body) req.body = body->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  const net::Response r = net::perform(req);
  if (!r.head_done) return CoreError::unavailable();
  // This is tested before completeness, so an error answer whose body was cut off still reports
  // its status, with a null body.
  if (r.status >= 400) return CoreError::status(static_cast<uint16_t>(r.status), error_body(r));
  if (r.status == 204) return nlohmann::ordered_json(nullptr);
  if (!r.complete || r.over_max) return CoreError::unavailable();
  std::string text = utf8_lossy(r.body);
  // An empty or white-space-only body is JSON null rather than a parse failure.
  if (trim_unicode_ws(text).empty()) return nlohmann::ordered_json(nullptr);
  auto v = net::parse_json(text);
  if (v.is_discarded()) return CoreError::bad_response();
  return v;
}

CoreResult<std::vector<uint8_t>> fetch_reference_image(CoreSupervisor& sup, const std::string& path,
                                                       const CancelToken& cancel) {
  auto ep = core_endpoint(sup);
  if (!ep) return CoreError::unavailable();

  net::Request req = request_to(*ep, "GET", path, sup.timings.image_fetch_limit, cancel);
  req.max_body = kMaxImageBytes;
  req.refuse_declared_over_max = true;
  const net::Response r = net::perform(req);
  if (!r.head_done) return CoreError::unavailable();
  if (r.status >= 400) return CoreError::status(static_cast<uint16_t>(r.status), error_body(r));
  // This comes before the completeness test, so a body stopped at the cap reports too_large and
  // not unavailable.
  if (r.declared_over_max || r.over_max) return CoreError::too_large(kMaxImageBytes);
  if (!r.complete) return CoreError::unavailable();
  return std::vector<uint8_t>(r.body.begin(), r.body.end());
}

}  // namespace qlm::core
