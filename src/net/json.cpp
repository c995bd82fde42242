/*
 * Counts bracket nesting in one pass and skips everything inside strings, so parse_json can refuse
 * deep input before the recursive parser sees it. Whether the text is well formed is not checked
 * here.
 */
#include "net/json.h"

namespace qlm::net {

bool json_depth_within(std::string_view text, size_t max_depth) {
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) return false;
        break;
      case ']':
      case '}':
        // Stray closers never push the count below zero.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace qlm::net
