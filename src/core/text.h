// UTF-8 helpers for what the core sends and what the pages pass on to it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qlm::core {

bool is_valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, each invalid sequence (its maximal valid prefix)
// replaced by U+FFFD, the way browsers decode.
std::string utf8_lossy(std::string_view bytes);

// Removes Unicode white space (the White_Space property) at both ends of
// valid UTF-8 text.
std::string_view trim_unicode_ws(std::string_view text);

// Number of Unicode scalar values in valid UTF-8 text.
size_t count_scalars(std::string_view text);

}  // namespace qlm::core
