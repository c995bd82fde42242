// The update feed: one small JSON document per channel on the update host,
// "https://<host>/desktop/<channel>/latest.json":
//
//   {
//     "version": "0.4.0",                       semver 2.0, required
//     "notes": "…",                             string; absent or null: none
//     "pub_date": "2025-03-01T08:00:00Z",       string, optional, informative
//     "platforms": {                            keyed by CPU architecture
//       "x86_64":  {"url": "https://…/quillmarsh-helper-0.4.0-x86_64.tar.gz",
//                   "signature": "<the package's .minisig text>"},
//       "aarch64": {…}
//     }
//   }
//
// Unknown keys are ignored so the document can grow.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "update/version.h"

namespace qlm::update {

inline constexpr size_t kMaxFeedBytes = 256 * 1024;
inline constexpr int kMaxFeedDepth = 8;
inline constexpr size_t kMaxPackageUrlBytes = 2048;

// What the feed offers this machine.
struct Release {
  std::string version_text;  // exactly as the feed writes it
  Version version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;        // the package, https
  std::string signature;  // its minisign signature file
  std::string channel;    // of the feed it came from (set by the updater)
};

// The feed address, or nullopt when the channel is not "stable" or "beta"
// (byte for byte) or the host is
// not an https origin ("https://name[:port]", nothing after it).
std::optional<std::string> feed_url(std::string_view update_host, std::string_view channel);

// The CPU architecture this build runs on, as the feed names it; empty when
// the feed has no name for it.
std::string_view host_arch();

struct FeedError {
  std::string reason;  // for tests and diagnostics
};

// A release for `arch`, nullopt when the feed has no package for it, or a
// FeedError when the document is not a valid feed (too large, too deep, bad
// JSON, missing or mistyped fields).
std::variant<std::optional<Release>, FeedError> parse_feed(std::string_view body, std::string_view arch);

}  // namespace qlm::update
