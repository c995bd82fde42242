// UTF-8: the one validator and lossy decoder, and what the commands need
// to judge text (Unicode white space, length in characters).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qlm {

// Well-formed UTF-8: no overlong forms, surrogates or values above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, each invalid sequence (its maximal valid prefix)
// replaced by U+FFFD, the way browsers decode.
std::string utf8_lossy(std::string_view bytes);

// Removes Unicode white space (the White_Space property) at both ends of
// valid UTF-8 text.
std::string_view trim_unicode_ws(std::string_view text);

// ASCII letters made lower case; every other byte as it is.
std::string ascii_lower(std::string_view text);

// Number of Unicode scalar values in valid UTF-8 text.
size_t count_scalars(std::string_view text);

// The longest start of valid UTF-8 text holding at most `max_scalars`
// Unicode scalar values and `max_bytes` bytes; never cuts a character.
std::string_view utf8_prefix(std::string_view text, size_t max_scalars, size_t max_bytes);

}  // namespace qlm
