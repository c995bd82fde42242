/*
 * Builds the feed address for a channel and parses a feed into a Release for one architecture.
 * feed_url accepts only an https origin with an optional numeric port; parse_feed caps size and
 * depth, requires version and platforms, then reads the arch entry's url and signature. A missing
 * arch or entry gives nullopt; malformed fields give a FeedError reason.
 */
#include "update/feed.h"

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "settings/settings.h"

namespace qlm::update {

namespace {

// Thrown from the parse callback and caught apart from nlohmann's exceptions, so depth and syntax
// get distinct reasons.
struct TooDeep : std::runtime_error {
  TooDeep() : std::runtime_error("too deep") {}
};

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool is_https_url(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  // Needs something after the scheme and at most kMaxPackageUrlBytes in all; then any space,
  // control or non-ASCII byte rejects it.
  if (!url.starts_with(kScheme) || url.size() == kScheme.size() || url.size() > kMaxPackageUrlBytes) return false;
  return std::all_of(url.begin(), url.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f;
  });
}

const nlohmann::json* member(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Absent and null both give nullopt; a non-string sets bad so the caller can check both fields
// before failing.
std::optional<std::string> optional_string(const nlohmann::json& obj, const char* key, bool& bad) {
  const auto* v = member(obj, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) {
    bad = true;
    return std::nullopt;
  }
  return v->get<std::string>();
}

}  // namespace

std::optional<std::string> feed_url(std::string_view update_host, std::string_view channel) {
  if (!settings::is_update_channel(channel)) return std::nullopt;
  constexpr std::string_view kScheme = "https://";
  if (!update_host.starts_with(kScheme)) return std::nullopt;
  std::string_view authority = update_host.substr(kScheme.size());
  std::string_view host = authority;
  if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    std::string_view port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) {
          return c >= '0' && c <= '9';
        }) || std::stoul(std::string(port)) > 65535) {
      return std::nullopt;
    }
  }
  if (host.empty() || host.front() == '.' || host.front() == '-' || !std::all_of(host.begin(), host.end(), is_host_char)) {
    return std::nullopt;
  }
  return std::string(update_host) + "/desktop/" + std::string(channel) + "/latest.json";
}

std::string_view host_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "";
#endif
}

std::variant<std::optional<Release>, FeedError> parse_feed(std::string_view body, std::string_view arch) {
  if (body.size() > kMaxFeedBytes) return FeedError{"too large"};
  nlohmann::json doc;
  try {
    // The parser itself does not recurse, but a deep document is no feed.
    doc = nlohmann::json::parse(body.begin(), body.end(), [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
      if (depth > kMaxFeedDepth) throw TooDeep();
      return true;
    });
  } catch (const TooDeep&) {
    return FeedError{"too deep"};
  } catch (const nlohmann::json::exception&) {
    return FeedError{"not JSON"};
  }
  if (!doc.is_object()) return FeedError{"not an object"};

  const auto* version = member(doc, "version");
  if (!version || !version->is_string()) return FeedError{"no version"};
  Release r;
  r.version_text = version->get<std::string>();
  auto parsed = Version::parse(r.version_text);
  if (!parsed) return FeedError{"bad version"};
  r.version = std::move(*parsed);

  bool bad = false;
  r.notes = optional_string(doc, "notes", bad);
  r.pub_date = optional_string(doc, "pub_date", bad);
  if (bad) return FeedError{"mistyped notes or pub_date"};

  const auto* platforms = member(doc, "platforms");
  if (!platforms || !platforms->is_object()) return FeedError{"no platforms"};
  // An unnamed architecture still needs a valid version and platforms, but gets no release rather
  // than an error.
  if (arch.empty()) return std::optional<Release>();
  const auto* entry = member(*platforms, std::string(arch).c_str());
  if (!entry) return std::optional<Release>();
  if (!entry->is_object()) return FeedError{"bad platform entry"};
  const auto* url = member(*entry, "url");
  const auto* signature = member(*entry, "signature");
  if (!url || !url->is_string() || !is_https_url(url->get_ref<const std::string&>())) return FeedError{"bad url"};
  if (!signature || !signature->is_string()) return FeedError{"no signature"};
  r.url = url->get<std::string>();
  r.signature = signature->get<std::string>();
  return std::optional<Release>(std::move(r));
}

}  // namespace qlm::update
