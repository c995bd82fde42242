/*
 * Parses version text into a Version and ranks two Versions. Version::parse works from the outside
 * in: it splits off build metadata after the first "+", then pre-release identifiers after the
 * first "-" of what remains, and requires the rest to be exactly three plain numbers. compare
 * ranks major, minor and patch as numbers, then the pre-release lists one identifier at a time.
 * is_newer is the strictly-greater case of compare.
 */
#include "update/version.h"

#include <algorithm>

namespace qlm::update {

namespace {

// Longer texts are refused before any splitting, which also bounds the work done for each
// identifier.
constexpr size_t kMaxVersionBytes = 128;

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

bool has_leading_zero(std::string_view digits) { return digits.size() > 1 && digits.front() == '0'; }

// The overflow test keeps v * 10 + d within UINT64_MAX. For "18446744073709551615", the last step
// has v = 1844674407370955161, d = 5 and bound (MAX - 5) / 10 = 1844674407370955161, so it is
// kept. With d = 6 the bound drops to ...160 and "18446744073709551616" is refused.
std::optional<uint64_t> parse_number(std::string_view s) {
  if (!is_digits(s) || has_leading_zero(s)) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Every piece is kept, empty ones included: "1..2" gives "1", "", "2", and an empty text gives one
// empty piece. Callers reject these through their own non-empty checks.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Numeric identifiers have no leading zeros, so a longer one is larger; this
// also orders numbers too long for any integer type.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool an = is_digits(a), bn = is_digits(b);
  if (an && bn) {
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  // Numeric identifiers rank below alphanumeric ones. Two alphanumeric identifiers compare byte by
  // byte, so "Z" < "a" and "rc10" < "rc9".
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::optional<Version> Version::parse(std::string_view text) {
  if (text.empty() || text.size() > kMaxVersionBytes) return std::nullopt;
  Version v;
  // Build metadata is cut off first, so a "-" after the "+" belongs to it: "1.0.0+a-b" has no
  // pre-release. Its identifiers are checked for characters only, so leading zeros are allowed
  // there.
  if (size_t plus = text.find('+'); plus != std::string_view::npos) {
    std::string_view build = text.substr(plus + 1);
    for (auto id : split_dots(build)) {
      if (!is_identifier(id)) return std::nullopt;
    }
    v.build = std::string(build);
    text = text.substr(0, plus);
  }
  // Only the first "-" starts the pre-release, so "1.0.0-rc-1" has one identifier, "rc-1". A
  // numeric identifier such as "01" is refused.
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    for (auto id : split_dots(text.substr(dash + 1))) {
      if (!is_identifier(id) || (is_digits(id) && has_leading_zero(id))) return std::nullopt;
      v.pre.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  auto core = split_dots(text);
  if (core.size() != 3) return std::nullopt;
  auto major = parse_number(core[0]), minor = parse_number(core[1]), patch = parse_number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A pre-release ranks below the release itself.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  // When the shared identifiers are equal, the longer list ranks higher: "1.0.0-alpha" <
  // "1.0.0-alpha.1".
  const size_t n = std::min(a.pre.size(), b.pre.size());
  for (size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifier(a.pre[i], b.pre[i]); c != 0) return c;
  }
  return a.pre.size() <=> b.pre.size();
}

bool is_newer(const Version& offered, const Version& running) { return compare(offered, running) > 0; }

}  // namespace qlm::update
