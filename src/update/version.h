// Semantic versions (semver 2.0) of releases: strict parsing and precedence.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qlm::update {

struct Version {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers after "-"
  std::string build;             // after "+", ignored by precedence

  // Strict semver 2.0: no "v" prefix, no leading zeros, no empty identifiers,
  // ASCII alphanumerics and "-" only. At most 128 bytes.
  static std::optional<Version> parse(std::string_view text);
};

// Precedence: build metadata does not count, so "1.0.0+a" == "1.0.0+b".
std::strong_ordering compare(const Version& a, const Version& b);

// True when `offered` is strictly newer than `running`: a release is never
// offered as an update to the same or a later version.
bool is_newer(const Version& offered, const Version& running);

}  // namespace qlm::update
