// The one URL type of the application, following the web's URL rules for
// what the application relies on: lower-cased scheme, lower-cased host of the
// special schemes, default ports dropped, dot segments resolved, and opaque
// URLs such as "about:blank", "mailto:x" and "blob:https://…".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qlm {

class Url {
 public:
  static std::optional<Url> parse(std::string_view text);

  const std::string& scheme() const { return scheme_; }
  // Empty when the URL has no authority.
  const std::string& host() const { return host_; }
  bool has_host() const { return has_authority_ && !host_.empty(); }
  bool has_authority() const { return has_authority_; }
  const std::string& username() const { return username_; }
  const std::optional<std::string>& password() const { return password_; }
  // The explicit port, unless it is the scheme's default.
  std::optional<uint16_t> port() const { return port_; }
  // The explicit port, else the scheme's known default port.
  std::optional<uint16_t> port_or_known_default() const;
  // For hierarchical URLs the path beginning "/"; for opaque ones the text
  // after the scheme's colon up to the query.
  const std::string& path() const { return path_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  bool opaque() const { return !has_authority_; }

  // The serialised URL.
  std::string str() const;

  // The origin as text: scheme, "://", host and a non-default port.
  std::string origin() const;

  // A copy with path "/" and without query, fragment or credentials.
  Url origin_root() const;

  // Resolves `reference` against this URL (paths, queries and fragments;
  // a reference with its own scheme or "//" authority stands alone).
  std::optional<Url> join(std::string_view reference) const;

  static std::optional<uint16_t> default_port(std::string_view scheme);
  static bool is_special(std::string_view scheme);

 private:
  std::string scheme_;
  bool has_authority_ = false;
  std::string username_;
  std::optional<std::string> password_;
  std::string host_;
  std::optional<uint16_t> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Equal schemes, equal hosts (both absent counts as equal) and equal ports,
// a missing port taking the scheme's known default.
bool same_origin(const Url& a, const Url& b);

}  // namespace qlm
