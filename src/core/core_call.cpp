/*
 * Passes one control-panel request to the core. The path must start with "/v1/" and hold no dot
 * segment, and a JSON null body is dropped. The request then goes through core_request with a time
 * limit picked from the path. A refusal or any CoreError comes back as a failed IpcAnswer carrying
 * core_error_json, and a value comes back as a success.
 */
#include "core/core_call.h"

#include "core/http_client.h"
#include "core/supervisor.h"

namespace qlm::core {

std::chrono::seconds core_call_limit(const std::string& path) {
  // These are substring tests anywhere in the path, query included. Re-check and self-test are
  // tested first, so "/v1/diagnostics/recheck" gets 200 s.
  if (path.find("/recheck") != std::string::npos || path.find("/self-test") != std::string::npos) {
    return std::chrono::seconds(200);
  }
  if (path.find("/diagnostics") != std::string::npos) return std::chrono::seconds(120);
  return std::chrono::seconds(15);
}

namespace {

// "." and ".." segments, also percent-encoded, would let the page climb out
// of "/v1/" once the URL is normalised on the way to the core.
bool has_dot_segment(const std::string& path) {
  std::string_view p(path);
  p = p.substr(0, p.find('?'));
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view seg = p.substr(start, end - start);
    std::string decoded;
    for (size_t i = 0; i < seg.size(); ++i) {
      // Only "%2e" or "%2E" becomes a dot, so ".%2E" decodes to ".." and is refused. A "%" with
      // fewer than two bytes after it is kept as it is.
      if (seg[i] == '%' && i + 2 < seg.size() && seg[i + 1] == '2' && (seg[i + 2] == 'e' || seg[i + 2] == 'E')) {
        decoded.push_back('.');
        i += 2;
      } else {
        decoded.push_back(seg[i]);
      }
    }
    if (decoded == "." || decoded == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

platform::IpcAnswer core_call(CoreSupervisor& sup, const std::string& method, const std::string& path,
                              const std::optional<nlohmann::ordered_json>& body, const CancelToken& cancel) {
  const auto refused = platform::IpcAnswer::failure(core_error_json(CoreError::bad_response()));
  if (path.compare(0, 4, "/v1/") != 0) return refused;
  if (has_dot_segment(path)) return refused;

  // A JSON null body means no body.
  std::optional<nlohmann::ordered_json> sent = body;
  if (sent && sent->is_null()) sent.reset();

  auto result = core_request(sup, method, path, sent, core_call_limit(path), cancel);
  if (auto* err = std::get_if<CoreError>(&result)) return platform::IpcAnswer::failure(core_error_json(*err));
  return platform::IpcAnswer::success(std::get<nlohmann::ordered_json>(std::move(result)));
}

}  // namespace qlm::core
