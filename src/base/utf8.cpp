/*
 * Checks and converts UTF-8 using sequence_length, which matches one sequence against the
 * well-formed byte ranges and reports how many bytes it covers. The validator and the lossy
 * decoder step through the text by that count. The trimmer also uses decode_at to test the
 * character at each end. count_scalars and utf8_prefix only look for continuation bytes, so their
 * results hold only for valid text.
 */
#include "base/utf8.h"

#include <cstdint>

namespace qlm {

namespace {

// Length of the valid UTF-8 sequence starting at `i`, or 0 when invalid; for
// an invalid one `consumed` is the length of its maximal valid prefix (at
// least 1), which is what one replacement character stands for.
size_t sequence_length(std::string_view s, size_t i, size_t& consumed) {
  const auto b = static_cast<uint8_t>(s[i]);
  if (b < 0x80) {
    consumed = 1;
    return 1;
  }
  size_t need = 0;
  // These bounds apply only to the first continuation byte; after it they go back to 80..BF.
  uint8_t lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b == 0xE0) {
    need = 2;
    // E0 starts only three-byte forms that are not overlong, ED stops short of surrogates, F0
    // starts only four-byte forms that are not overlong, and F4 caps the value at U+10FFFF.
    lo = 0xA0;
  } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
    need = 2;
  } else if (b == 0xED) {
    need = 2;
    hi = 0x9F;
  } else if (b == 0xF0) {
    need = 3;
    lo = 0x90;
  } else if (b >= 0xF1 && b <= 0xF3) {
    need = 3;
  } else if (b == 0xF4) {
    need = 3;
    hi = 0x8F;
  } else {
    // Bytes 80..C1 and F5..FF never lead a sequence, so each one becomes its own replacement.
    consumed = 1;
    return 0;
  }
  size_t j = i + 1;
  for (size_t k = 0; k < need; ++k) {
    if (j >= s.size()) break;
    const auto c = static_cast<uint8_t>(s[j]);
    if (c < lo || c > hi) break;
    ++j;
    lo = 0x80;
    hi = 0xBF;
  }
  // For example, "E2 82" at the end of the text: need is 2, the loop stops at the end, consumed is
  // 2 and the result is 0, so both bytes become one U+FFFD.
  consumed = j - i;
  return consumed == need + 1 ? consumed : 0;
}

uint32_t decode_at(std::string_view s, size_t i, size_t len) {
  const auto b = static_cast<uint8_t>(s[i]);
  if (len == 1) return b;
  // Keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for four. For
  // example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  uint32_t cp = b & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
  return cp;
}

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    size_t consumed = 0;
    if (sequence_length(bytes, i, consumed) == 0) return false;
    i += consumed;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t consumed = 0;
    if (sequence_length(bytes, i, consumed) != 0) {
      out.append(bytes.substr(i, consumed));
    } else {
      // consumed is at least 1, so the loop always moves forward.
      out.append("\xEF\xBF\xBD");
    }
    i += consumed;
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim_unicode_ws(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t consumed = 0;
    size_t len = sequence_length(text, begin, consumed);
    // An invalid byte stops the trim and stays in the result.
    if (len == 0 || !is_white_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    size_t start = end - 1;
    while (start > begin && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    size_t consumed = 0;
    size_t len = sequence_length(text, start, consumed);
    // start + len != end catches stray continuation bytes at the end, which step back to an
    // earlier lead byte whose sequence does not reach `end`.
    if (len == 0 || start + len != end || !is_white_space(decode_at(text, start, len))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

size_t count_scalars(std::string_view text) {
  size_t n = 0;
  for (char c : text) {
    // Counts every byte that is not a continuation byte, so it counts lead bytes.
    if ((static_cast<uint8_t>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string_view utf8_prefix(std::string_view text, size_t max_scalars, size_t max_bytes) {
  size_t end = 0;
  size_t scalars = 0;
  while (end < text.size() && scalars < max_scalars) {
    size_t next = end + 1;
    while (next < text.size() && (static_cast<uint8_t>(text[next]) & 0xC0) == 0x80) ++next;
    // A character that would go past max_bytes ends the prefix. For example, "aé" with max_bytes 2
    // gives "a", because é would end at byte 3.
    if (next > max_bytes) break;
    end = next;
    ++scalars;
  }
  return text.substr(0, end);
}

}  // namespace qlm
