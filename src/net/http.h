// The one HTTP client: a request and its answer on a fresh connection, with
// one deadline for the whole exchange, a cap on the answer's size, never a
// proxy and never a redirect. The core client, and the cloud's clients to
// come, are built on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.h"

namespace qlm::net {

struct Request {
  std::string method = "GET";
  std::string url;
  // Extra request headers. A name or value holding CR, LF or NUL makes the
  // request unusable: nothing is sent.
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent with `content_type` when present.
  std::optional<std::string> body;
  std::string content_type = "application/json";
  // The whole exchange: connecting, sending and reading the answer.
  std::chrono::milliseconds deadline{15000};
  // Connecting alone (name resolution, TCP and TLS); none: only the deadline.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Body limits for answers below 400 and from 400 on.
  uint64_t max_body = 10485760;
  uint64_t max_error_body = 10485760;
  // An answer below 400 that declares a length over `max_body` ends the
  // exchange before its body is read.
  bool refuse_declared_over_max = false;
  // When set, the body of an answer below 400 is handed here piece by piece
  // instead of being kept in Response::body (downloads); false ends the
  // exchange. `max_body` still caps the whole.
  std::function<bool(std::string_view)> body_sink;
  // Schemes the URL may have.
  std::string protocols = "http,https";
  // Ends the exchange early when cancelled (within about a second).
  CancelToken cancel;
};

struct Response {
  // A final status line and its headers arrived.
  bool head_done = false;
  long status = 0;
  std::string body;
  // The transfer ended normally, the whole body read.
  bool complete = false;
  // The body grew past its limit: reading stopped there.
  bool over_max = false;
  // The declared length was over the limit: the body was not read.
  bool declared_over_max = false;
  // The request could not be sent as given.
  bool refused = false;
  // Headers of the final answer, names in lower case, in the order received
  // (at most kMaxAnswerHeaders; later ones are dropped).
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that name (lower case), if any.
  std::optional<std::string> header(std::string_view name) const;
  // The body sink answered false.
  bool sink_refused = false;
  // The token was cancelled before the exchange ended.
  bool cancelled = false;
};

inline constexpr size_t kMaxAnswerHeaders = 100;

// Blocking: never call it on the main thread.
Response perform(const Request& request);

// A request to the cloud: https only, `deadline` for the whole exchange, a
// successful answer's body capped at `max_body` (one that declares more is
// refused before its body is read), an error page's at `max_error_body`.
Request capped_https_request(std::string method, std::string url, std::chrono::milliseconds deadline,
                             uint64_t max_body, uint64_t max_error_body);

// A certificate authority trusted, besides the system's store, for https
// requests to one host only. Only a development build sets it, at start-up.
struct ExtraTrust {
  std::string host;     // lower case, as a URL's host
  std::string ca_file;  // PEM
};
void set_extra_trust(std::optional<ExtraTrust> trust);
std::optional<ExtraTrust> extra_trust();

// The scheme and host (both lower case; an IPv6 host in brackets) that a
// request to `url` would go to, read by the client's own URL parser.
struct Target {
  std::string scheme;
  std::string host;
};
std::optional<Target> target_of(const std::string& url);

// An HTTP method must be a token (letters, digits and !#$%&'*+-.^_`|~).
bool is_http_token(std::string_view method);

}  // namespace qlm::net
