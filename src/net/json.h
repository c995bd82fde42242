// Reading JSON that comes from outside the application (the core, a service,
// a page): nesting is limited, since every later walk over a value (dump,
// comparison, copy) recurses once per level.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qlm::net {

// Deeper than this is refused; real answers stay below ten levels.
inline constexpr size_t kMaxJsonDepth = 512;

// True when no array or object in `text` sits more than `max_depth` levels
// deep. Counted outside strings in one pass; whether the text is JSON at all
// is left to the parser.
bool json_depth_within(std::string_view text, size_t max_depth = kMaxJsonDepth);

// The value of `text`, or a discarded value when it is not JSON or nests
// deeper than kMaxJsonDepth. Never throws.
template <typename Json = nlohmann::ordered_json>
Json parse_json(std::string_view text) {
  if (!json_depth_within(text)) return Json(Json::value_t::discarded);
  return Json::parse(text.begin(), text.end(), nullptr, false);
}

}  // namespace qlm::net
