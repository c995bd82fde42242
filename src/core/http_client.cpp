#include "core/http_client.h"

#include <curl/curl.h>

#include <mutex>

#include "core/supervisor.h"
#include "base/utf8.h"

namespace qlm::core {

nlohmann::ordered_json core_error_json(const CoreError& err) {
  switch (err.kind) {
    case CoreError::Kind::Unavailable:
      return {{"kind", "unavailable"}};
    case CoreError::Kind::BadResponse:
      return {{"kind", "bad_response"}};
    case CoreError::Kind::Status:
      return {{"body", err.body}, {"code", err.code}, {"kind", "status"}};
    case CoreError::Kind::TooLarge:
      return {{"kind", "too_large"}, {"max", err.max}};
  }
  return {{"kind", "unavailable"}};
}

bool is_http_token(std::string_view method) {
  if (method.empty()) return false;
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
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// One request/answer exchange on a fresh handle.
struct Exchange {
  CURL* curl = nullptr;
  // Body limit for answers below 400; error answers are read as text.
  uint64_t success_cap = kMaxAnswerBytes;
  // Refuse a declared length over success_cap before reading any body.
  bool check_declared_length = false;

  long status = 0;
  bool head_done = false;
  bool over_cap = false;
  bool declared_too_large = false;
  std::optional<uint64_t> content_length;
  std::string body;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * count;
  std::string_view line(data, len);
  if (line.substr(0, 5) == "HTTP/") {
    // A new head (after an interim 1xx one): forget the earlier headers.
    ex->content_length.reset();
    return len;
  }
  if (trim_ascii(line).empty()) {
    long code = 0;
    curl_easy_getinfo(ex->curl, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200) return len;
    ex->status = code;
    ex->head_done = true;
    if (ex->check_declared_length && code < 400 && ex->content_length && *ex->content_length > ex->success_cap) {
      ex->declared_too_large = true;
      return 0;  // aborts the transfer before the body
    }
    return len;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "content-length") ex->content_length = parse_u64(trim_ascii(line.substr(colon + 1)));
  }
  return len;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * count;
  const uint64_t cap = ex->status >= 400 ? kMaxAnswerBytes : ex->success_cap;
  if (ex->body.size() + len > cap) {
    ex->over_cap = true;
    return 0;  // aborts the transfer
  }
  ex->body.append(data, len);
  return len;
}

bool header_safe(std::string_view value) {
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// Runs the exchange; the result code of the transfer.
CURLcode perform(Exchange& ex, const CoreEndpoint& ep, const std::string& method, const std::string& path,
                 const std::optional<nlohmann::ordered_json>& body, std::chrono::milliseconds limit) {
  ensure_curl();
  if (!header_safe(ep.token)) return CURLE_BAD_FUNCTION_ARGUMENT;
  CURL* curl = curl_easy_init();
  if (!curl) return CURLE_FAILED_INIT;
  ex.curl = curl;

  const std::string url = ep.base_url + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // The core is reached directly, whatever proxy the environment names.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count() > 0 ? limit.count() : 1));
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);

  struct curl_slist* headers = nullptr;
  const std::string auth = "Authorization: Bearer " + ep.token;
  headers = curl_slist_append(headers, auth.c_str());
  headers = curl_slist_append(headers, "Expect:");
  std::string payload;
  if (body) {
    payload = body->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, payload.c_str());
  }
  if (method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  ex.curl = nullptr;
  return rc;
}

nlohmann::ordered_json error_body(const Exchange& ex, CURLcode rc) {
  if (rc != CURLE_OK || ex.over_cap) return nullptr;
  auto v = nlohmann::ordered_json::parse(utf8_lossy(ex.body), nullptr, false);
  return v.is_discarded() ? nlohmann::ordered_json(nullptr) : v;
}

}  // namespace

CoreResult<nlohmann::ordered_json> core_request(CoreSupervisor& sup, const std::string& method, const std::string& path,
                                        const std::optional<nlohmann::ordered_json>& body,
                                        std::chrono::milliseconds limit) {
  if (!is_http_token(method)) return CoreError::bad_response();
  auto ep = core_endpoint(sup);
  if (!ep) return CoreError::unavailable();

  Exchange ex;
  CURLcode rc = perform(ex, *ep, method, path, body, limit);
  if (!ex.head_done) return CoreError::unavailable();
  if (ex.status >= 400) return CoreError::status(static_cast<uint16_t>(ex.status), error_body(ex, rc));
  if (ex.status == 204) return nlohmann::ordered_json(nullptr);
  if (rc != CURLE_OK || ex.over_cap) return CoreError::unavailable();
  std::string text = utf8_lossy(ex.body);
  if (trim_unicode_ws(text).empty()) return nlohmann::ordered_json(nullptr);
  auto v = nlohmann::ordered_json::parse(text, nullptr, false);
  if (v.is_discarded()) return CoreError::bad_response();
  return v;
}

CoreResult<std::vector<uint8_t>> fetch_reference_image(CoreSupervisor& sup, const std::string& path) {
  auto ep = core_endpoint(sup);
  if (!ep) return CoreError::unavailable();

  Exchange ex;
  ex.success_cap = kMaxImageBytes;
  ex.check_declared_length = true;
  CURLcode rc = perform(ex, *ep, "GET", path, std::nullopt, std::chrono::seconds(15));
  if (!ex.head_done) return CoreError::unavailable();
  if (ex.status >= 400) return CoreError::status(static_cast<uint16_t>(ex.status), error_body(ex, rc));
  if (ex.declared_too_large || ex.over_cap) return CoreError::too_large(kMaxImageBytes);
  if (rc != CURLE_OK) return CoreError::unavailable();
  return std::vector<uint8_t>(ex.body.begin(), ex.body.end());
}

}  // namespace qlm::core
