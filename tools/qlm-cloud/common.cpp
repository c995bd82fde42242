/*
 * Shared helpers for the service: building HTTP answers as JSON, text, HTML or redirects, bounded
 * JSON parsing, random identifiers from OpenSSL's RAND_bytes, unpadded base64url and SHA-256, HTML
 * and URL escaping, UTC timestamps, and a stderr logger. json and error serialise their bodies
 * through dump.
 */
#include "common.hpp"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <stdexcept>

#include <openssl/rand.h>
#include <openssl/sha.h>

namespace qlm_cloud {

namespace {

// Bodies larger than 1 MiB (1 << 20 bytes) are rejected before parsing.
constexpr std::size_t kMaxJsonText = 1 << 20;
constexpr int kMaxJsonDepth = 64;

// nlohmann's parser recurses per level; refuse deep text before it sees it.
bool nesting_within_limit(const std::string& text) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    // Brackets inside strings, including strings with escaped quotes, are not counted. Only
    // opening brackets are limited, and unbalanced text is left for the parser to reject.
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// Aborts the process when OpenSSL cannot supply random bytes, so no identifier is built from an
// unfilled buffer.
void random_bytes(unsigned char* out, std::size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) {
    std::fputs("qlm-cloud: no random source\n", stderr);
    std::abort();
  }
}

}  // namespace

Answer Answer::json(int status, const Json& body) {
  Answer a;
  a.status = status;
  a.body = dump(body);
  return a;
}

Answer Answer::error(int status, const std::string& code, const std::string& message) {
  return json(status, {{"code", code}, {"message", message}});
}

Answer Answer::html(std::string page, int status) {
  Answer a = text(std::move(page), status);
  a.content_type = "text/html; charset=utf-8";
  return a;
}

Answer Answer::text(std::string text, int status) {
  Answer a;
  a.status = status;
  a.content_type = "text/plain; charset=utf-8";
  a.body = std::move(text);
  return a;
}

Answer Answer::redirect(const std::string& location, int status) {
  Answer a = text("", status);
  a.headers.emplace_back("Location", location);
  return a;
}

bool Answer::is_json() const {
  return !file && content_type.rfind("application/json", 0) == 0;
}

std::string dump(const Json& value) {
  // Compact output. Invalid UTF-8 is replaced instead of throwing.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<Json> parse_json(const std::string& text) {
  if (text.size() > kMaxJsonText || !nesting_within_limit(text)) return std::nullopt;
  // With exceptions turned off, a syntax error gives a discarded value instead of throwing.
  Json v = Json::parse(text, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// Accepts non-negative integers stored as either signed or unsigned. Floats, negative numbers and
// non-numbers yield nullopt.
std::optional<std::uint64_t> as_count(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// Two lowercase hex digits per byte, high nibble first, so 8 bytes give 16 characters.
std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  random_bytes(buf.data(), bytes);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : buf) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::string random_base64url(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  random_bytes(buf.data(), bytes);
  return base64url(buf.data(), bytes);
}

// Unpadded base64url: every 3 bytes become 4 characters, and a trailing 1 or 2 bytes become 2 or 3
// characters. For example, 24 bytes give 32 characters and 32 bytes give 43.
std::string base64url(const unsigned char* data, std::size_t size) {
  static const char* alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < size; i += 3) {
    unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  if (size - i == 1) {
    unsigned v = data[i] << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
  } else if (size - i == 2) {
    unsigned v = (data[i] << 16) | (data[i + 1] << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
  }
  return out;
}

std::string sha256_base64url(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base64url(digest, sizeof digest);
}

std::string html_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string url_encode(const std::string& text) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // The slash is left unencoded, so paths keep their separators.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::string iso_time_from_now(std::chrono::seconds offset) {
  // Uses the system clock, unlike the steady clock the service uses for expiry checks.
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + offset);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

void log_line(const std::string& text) {
  // The static mutex keeps lines from concurrent callers from interleaving, and the flush makes
  // each line visible at once.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::string line = "qlm-cloud: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace qlm_cloud
