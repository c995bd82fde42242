// Reading JSON text from outside: nesting is limited before the parser sees
// it, and a repeated key either counts with its last value or makes the text
// unreadable.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qlm::auth {

// Deepest nesting of arrays and objects that is read.
inline constexpr int kMaxJsonDepth = 64;

enum class RepeatedKeys { LastCounts, Unreadable };

// The value of `text`, or nothing when it is not one JSON value (white space
// around it allowed), nests deeper than kMaxJsonDepth, or repeats a key that
// `repeated` does not allow.
std::optional<nlohmann::json> parse_json_text(std::string_view text, RepeatedKeys repeated = RepeatedKeys::LastCounts);

}  // namespace qlm::auth
