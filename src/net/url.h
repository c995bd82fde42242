// The one URL type of the application. It parses and serialises as the URL
// Standard does, the rules WebKit navigates by, so a host or origin that a
// check sees here is the one the engine loads: IDNA and the IPv4/IPv6 forms
// of hosts, backslashes in special URLs, tabs and newlines dropped, the
// standard's percent-encoding of every part, and relative resolution.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qlm {

class Url {
 public:
  static std::optional<Url> parse(std::string_view text);

  const std::string& scheme() const { return scheme_; }
  // The serialised host ("example.com", "192.0.2.1", "[::1]"); empty when
  // the URL has no authority.
  const std::string& host() const { return host_; }
  bool has_host() const { return has_authority_ && !host_.empty(); }
  bool has_authority() const { return has_authority_; }
  const std::string& username() const { return username_; }
  const std::optional<std::string>& password() const { return password_; }
  // The explicit port, unless it is the scheme's default.
  std::optional<uint16_t> port() const { return port_; }
  // The explicit port, else the scheme's known default port.
  std::optional<uint16_t> port_or_known_default() const;
  // For hierarchical URLs the path beginning "/" (empty for a non-special
  // URL without one); for opaque ones the text after the scheme's colon up
  // to the query.
  const std::string& path() const { return path_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  // An opaque path: "about:blank", "mailto:x", "blob:https://…".
  bool opaque() const { return opaque_path_; }

  // The serialised URL.
  std::string str() const;

  // The origin as text: scheme, "://", host and a non-default port.
  std::string origin() const;

  // A copy with path "/" and without query, fragment or credentials.
  Url origin_root() const;

  // Resolves `reference` against this URL as a browser does: a reference
  // with its own scheme stands alone, one starting with two slashes names a
  // new host, and so do "/\h" and "\\h" in special URLs.
  std::optional<Url> join(std::string_view reference) const;

  static std::optional<uint16_t> default_port(std::string_view scheme);
  static bool is_special(std::string_view scheme);

 private:
  static std::optional<Url> parse_with_base(std::string_view text, const Url* base);
  void shorten_path();
  void serialize_path();

  std::string scheme_;
  bool has_authority_ = false;
  std::string username_;
  std::optional<std::string> password_;
  std::string host_;
  std::optional<uint16_t> port_;
  bool opaque_path_ = false;
  std::vector<std::string> segments_;  // the path of a hierarchical URL
  std::string path_;                   // the serialised path
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Equal schemes, equal hosts (both absent counts as equal) and equal ports,
// a missing port taking the scheme's known default.
bool same_origin(const Url& a, const Url& b);

}  // namespace qlm
