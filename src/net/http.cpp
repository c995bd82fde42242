/*
 * Runs one HTTP exchange per call through libcurl's easy interface. perform checks the method, URL
 * and headers, builds a fresh handle and gives on_header, on_body and on_progress a pointer to an
 * Exchange on its own stack. Through that pointer they fill the caller's Response and abort the
 * transfer by returning 0 or 1. An extra certificate authority for the whole process, set with
 * set_extra_trust, is used only for HTTPS to its one host. target_of gives a URL's scheme and host
 * in lowercase.
 */
#include "net/http.h"

#include <curl/curl.h>

#include <cctype>
#include <mutex>

#include "base/locked.h"
#include "base/utf8.h"

namespace qlm::net {

bool is_http_token(std::string_view method) {
  if (method.empty()) return false;
  // The token characters of HTTP: letters, digits and these, so a method can hold no space or line
  // break.
  static const std::string_view specials = "!#$%&'*+-.^_`|~";
  for (char c : method) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && specials.find(c) == std::string_view::npos) return false;
  }
  return true;
}

namespace {

void ensure_curl() {
  static std::once_flag once;
  // call_once runs the global setup a single time, even when several threads call perform
  // together.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view trim_ascii(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// An unsigned decimal, a leading "+" allowed; nullopt for anything else,
// overflow included.
std::optional<uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Checked before multiplying: with v = 1844674407370955161 and d = 6, (UINT64_MAX - 6) / 10 is
    // 1844674407370955160, so the value is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

bool header_safe(std::string_view text) {
  for (char c : text) {
    // A CR, LF or NUL could end a header line early and start another one.
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// One exchange on a fresh handle.
struct Exchange {
  const Request& request;
  Response& response;
  CURL* curl = nullptr;
  std::optional<uint64_t> content_length;
  uint64_t received = 0;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * count;
  std::string_view line(data, len);
  if (line.substr(0, 5) == "HTTP/") {
    // A new head (after an interim 1xx one): forget the earlier headers.
    ex->content_length.reset();
    ex->response.headers.clear();
    return len;
  }
  // A blank line ends a head; the interim 1xx heads, such as 100 Continue, are skipped, so only
  // the final head is recorded.
  if (trim_ascii(line).empty()) {
    long code = 0;
    curl_easy_getinfo(ex->curl, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200) return len;
    ex->response.status = code;
    ex->response.head_done = true;
    // Only answers below 400 are refused on their declared length; an error answer goes on and is
    // capped by max_error_body.
    if (ex->request.refuse_declared_over_max && code < 400 && ex->content_length &&
        *ex->content_length > ex->request.max_body) {
      ex->response.declared_over_max = true;
      return 0;  // aborts the transfer before the body
    }
    return len;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name = ascii_lower(line.substr(0, colon));
    const std::string_view value = trim_ascii(line.substr(colon + 1));
    // With several Content-Length headers the last one counts, and one that does not parse clears
    // it.
    if (name == "content-length") ex->content_length = parse_u64(value);
    // Headers beyond the cap are dropped, though Content-Length is still read above. Names are
    // stored in lowercase, so Response::header matches only a lowercase name.
    if (ex->response.headers.size() < kMaxAnswerHeaders)
      ex->response.headers.emplace_back(std::move(name), std::string(value));
  }
  return len;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * count;
  const bool error = ex->response.status >= 400;
  const uint64_t max = error ? ex->request.max_error_body : ex->request.max_body;
  // Checked before appending, so the body never exceeds the cap: with max_body 100, chunks of 60
  // and 50 bytes keep 60 and abort at the second.
  if (ex->received + len > max) {
    ex->response.over_max = true;
    return 0;  // aborts the transfer
  }
  ex->received += len;
  // Error bodies always go to response.body, never to the sink.
  if (ex->request.body_sink && !error) {
    if (ex->request.body_sink(std::string_view(data, len))) return len;
    ex->response.sink_refused = true;
    return 0;
  }
  ex->response.body.append(data, len);
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  // curl polls this during the transfer, so a cancel takes effect even while no data arrives.
  if (!ex->request.cancel.cancelled()) return 0;
  ex->response.cancelled = true;
  return 1;  // aborts the transfer
}

Locked<std::optional<ExtraTrust>>& trust_cell() {
  static Locked<std::optional<ExtraTrust>> cell;
  return cell;
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return std::nullopt;
}

void set_extra_trust(std::optional<ExtraTrust> trust) { trust_cell().set(std::move(trust)); }
std::optional<ExtraTrust> extra_trust() { return trust_cell().get(); }

Response perform(const Request& req) {
  Response response;
  for (const auto& [name, value] : req.headers) {
    // A ":" in a name, or a line break anywhere, would let one entry become two header lines; such
    // a request is refused before any network use.
    if (!header_safe(name) || !header_safe(value) || name.find(':') != std::string::npos) {
      response.refused = true;
      return response;
    }
  }
  if (!is_http_token(req.method) || !header_safe(req.url)) {
    response.refused = true;
    return response;
  }
  ensure_curl();
  CURL* curl = curl_easy_init();
  if (!curl) return response;
  Exchange ex{req, response, curl, std::nullopt};

  curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, req.protocols.c_str());
  // Keeps curl from using signals, which matters when perform runs off the main thread.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Peers are reached directly, whatever proxy the environment names.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // A redirect would carry the request, its body and credentials included,
  // somewhere the caller never chose.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Each request opens and closes its own connection, so nothing is shared between calls.
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  // A deadline of zero or less becomes 1 ms, because a timeout of 0 would mean no limit at all.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(req.deadline.count() > 0 ? req.deadline.count() : 1));
  if (req.connect_timeout)
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(req.connect_timeout->count() > 0 ? req.connect_timeout->count() : 1));
  // The extra authority replaces the bundle file only; the system's hashed
  // certificate directory stays trusted alongside it.
  std::string ca_file;
  if (auto trust = extra_trust()) {
    auto target = target_of(req.url);
    // Only an https URL whose lowercased host equals the trusted host gets the extra file.
    if (target && target->scheme == "https" && target->host == trust->host) ca_file = trust->ca_file;
  }
  if (!ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &ex);

  struct curl_slist* headers = nullptr;
  std::vector<std::string> lines;
  lines.reserve(req.headers.size() + 2);
  for (const auto& [name, value] : req.headers) lines.push_back(name + ": " + value);
  // An empty Expect: stops curl from adding "Expect: 100-continue" and waiting before it sends a
  // body.
  lines.push_back("Expect:");
  if (req.body) {
    lines.push_back("Content-Type: " + req.content_type);
    // The size is set first, so the copy takes exactly that many bytes, NULs included;
    // COPYPOSTFIELDS copies the body, so req.body need not outlive the call.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, req.body->c_str());
  }
  for (const auto& line : lines) headers = curl_slist_append(headers, line.c_str());
  // Without NOBODY, a HEAD request would wait for a body that never comes.
  if (req.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  // When a callback aborts, curl reports an error, so complete is false whenever over_max,
  // declared_over_max, sink_refused or cancelled was set.
  response.complete = curl_easy_perform(curl) == CURLE_OK;
  curl_easy_cleanup(curl);
  // The header list is freed only after cleanup, since the handle points at it until then.
  curl_slist_free_all(headers);
  return response;
}

std::optional<Target> target_of(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<Target> out;
  char* scheme = nullptr;
  char* host = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    out = Target{scheme, host};
    // Lowercased so that the host comparison in perform ignores case.
    out->scheme = ascii_lower(out->scheme);
    out->host = ascii_lower(out->host);
  }
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  return out;
}

Request capped_https_request(std::string method, std::string url, std::chrono::milliseconds deadline,
                             uint64_t max_body, uint64_t max_error_body) {
  Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.protocols = "https";
  req.deadline = deadline;
  req.max_body = max_body;
  req.max_error_body = max_error_body;
  // Such requests accept https only and refuse an answer whose declared length is already over
  // max_body.
  req.refuse_declared_over_max = true;
  return req;
}

}  // namespace qlm::net
