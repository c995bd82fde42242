/*
 * Parses JSON text that arrives from outside in two passes. A bracket count first rejects text
 * nested deeper than kMaxJsonDepth, then nlohmann's parser reads the text without throwing, with a
 * key-tracking callback only when repeated keys must make the text unreadable.
 */
#include "auth/json_text.h"

#include <set>
#include <string>
#include <vector>

namespace qlm::auth {

namespace {

// Counts bracket nesting outside strings; the parser then never sees text
// that nests too deep.
bool depth_within(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  // Brackets inside strings are not counted, and a backslash hides the character after it, so
  // "a\"[" opens no array.
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      // With the limit 64, the 65th level of nesting returns false at once, without scanning the
      // rest.
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

std::optional<nlohmann::json> parse_json_text(std::string_view text, RepeatedKeys repeated) {
  if (!depth_within(text, kMaxJsonDepth)) return std::nullopt;
  using Json = nlohmann::json;
  // Keys seen per open object; a repeat marks the text unreadable.
  std::vector<std::set<std::string>> keys;
  bool repeat = false;
  // Each open object gets its own set, so {"a":{"a":1}} is read while {"a":1,"a":2} sets repeat;
  // returning true keeps every parsed value.
  Json::parser_callback_t track = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) repeat = true;
        break;
      default:
        break;
    }
    return true;
  };
  Json value = repeated == RepeatedKeys::Unreadable
                   ? Json::parse(text.begin(), text.end(), track, /*allow_exceptions=*/false)
                   : Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || repeat) return std::nullopt;
  return value;
}

}  // namespace qlm::auth
