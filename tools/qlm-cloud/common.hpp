// Shared pieces of the stand-in cloud: the answer record every handler
// returns, JSON reading with limits, random tokens and the log line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qlm_cloud {

using Json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

// One HTTP answer. A file answer streams `file` (of `file_size` bytes)
// instead of `body`.
struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type = "application/json; charset=utf-8";
  std::string body;
  std::optional<std::string> file;
  std::size_t file_size = 0;

  static Answer json(int status, const Json& body);
  // {"code":..,"message":..}: the shape the sign-in service's errors take.
  static Answer error(int status, const std::string& code, const std::string& message);
  static Answer html(std::string page, int status = 200);
  static Answer text(std::string text, int status = 200);
  static Answer redirect(const std::string& location, int status = 302);

  bool is_json() const;
};

// Compact JSON text; invalid UTF-8 in strings is replaced, never thrown.
std::string dump(const Json& value);

// Parses request text as JSON with a nesting limit (64) and a size limit
// (1 MiB). Nothing for anything else.
std::optional<Json> parse_json(const std::string& text);

// A non-negative JSON integer, or nothing.
std::optional<std::uint64_t> as_count(const Json& v);

std::string random_hex(std::size_t bytes);
std::string random_base64url(std::size_t bytes);
std::string base64url(const unsigned char* data, std::size_t size);
std::string sha256_base64url(const std::string& text);

std::string html_escape(const std::string& text);
std::string url_encode(const std::string& text);
// ISO 8601 UTC, seconds resolution.
std::string iso_time_from_now(std::chrono::seconds offset);

void log_line(const std::string& text);

}  // namespace qlm_cloud
