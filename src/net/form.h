// Reading application/x-www-form-urlencoded text, such as a URL's query, the
// way the URL Standard does.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qlm {

// The value of a hex digit, either case; -1 for any other character.
int hex_value(char c);

// Each "%" followed by two hex digits becomes that byte; everything else,
// a "%" without them included, stays as it is.
std::string percent_decode(std::string_view text);

// The value of the first pair whose decoded name is `name`. Pairs are split
// at "&" (empty ones skipped), name from value at the first "=" (none: an
// empty value); "+" is a space, escapes are decoded and invalid UTF-8
// becomes U+FFFD. Nothing when no pair has that name.
std::optional<std::string> form_value(std::string_view text, std::string_view name);

}  // namespace qlm
