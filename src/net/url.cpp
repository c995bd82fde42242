// The URL Standard's basic URL parser and serialiser, state by state, for
// UTF-8 input (no encoding override, no state override).
#include "net/url.h"

#include "net/url_detail.h"
#include "base/utf8.h"

namespace qlm {

namespace url_detail {

// A set's own check applies from that set onward in the enum, so each later set inherits the
// earlier ones. The lines tested with == (Fragment's backtick, SpecialQuery's quote, Userinfo's
// extras) apply to that set alone. For example, '#' under Path is encoded because Path >= Query,
// and '`' is encoded under Path by the Path line, though not under Query.
void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  // Controls, DEL and every byte from 0x80 up are in all sets, so each byte of a multi-byte UTF-8
  // character is encoded on its own.
  bool encode = c < 0x20 || c > 0x7E;
  if (!encode && set >= EncodeSet::Fragment) encode = c == ' ' || c == '"' || c == '<' || c == '>';
  if (!encode && set == EncodeSet::Fragment) encode = c == '`';
  if (!encode && set >= EncodeSet::Query) encode = c == '#';
  if (!encode && set == EncodeSet::SpecialQuery) encode = c == '\'';
  if (!encode && set >= EncodeSet::Path) encode = c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
  if (!encode && set == EncodeSet::Userinfo)
    encode = c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|';
  if (!encode) {
    out.push_back(static_cast<char>(c));
    return;
  }
  // Upper-case digits: byte 0xE9 becomes "%E9".
  static const char* const kHex = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xf]);
}

}  // namespace url_detail

namespace {

using url_detail::append_encoded;
using url_detail::EncodeSet;

// Read as the character once p reaches the input's end, so each state gets an end-of-input step.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
char ascii_lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

// Only `a` is lowered, so `b` must already be lower case, as every literal passed here is.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

// Percent-encoded dots count in any case, so "%2E" collapses like "." and ".%2e" like "..".
bool single_dot(std::string_view s) { return s == "." || equals_ignoring_case(s, "%2e"); }

bool double_dot(std::string_view s) {
  return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
         equals_ignoring_case(s, "%2e%2e");
}

// A letter then ':' or '|'; the normalised form requires ':'.
bool windows_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|'); }
bool normalized_windows_drive_letter(std::string_view s) { return windows_drive_letter(s) && s[1] == ':'; }

// The drive letter must end the text or be followed by a separator, '?' or '#': "c:/x" counts,
// "c:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  return s.size() >= 2 && windows_drive_letter(s.substr(0, 2)) &&
         (s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#');
}

// Leading and trailing C0 controls and spaces go, tabs and newlines go
// everywhere, and invalid UTF-8 becomes U+FFFD, as a browser's string would.
std::string preprocess(std::string_view raw) {
  // Decoding comes first, so the loops below see valid UTF-8; bytes from 0x80 up are never trimmed
  // or dropped.
  std::string text = utf8_lossy(raw);
  std::string_view s = text;
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return out;
}

// parse_with_base handles one character per loop turn in the current state; a state that hands the
// same character on steps p back.
enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

}  // namespace

// Special schemes get authority parsing, '\' as a separator and the special-query encode set.
bool Url::is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// file is special but has no default port.
std::optional<uint16_t> Url::default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::optional<uint16_t> Url::port_or_known_default() const {
  if (port_) return port_;
  return default_port(scheme_);
}

std::optional<Url> Url::parse(std::string_view text) { return parse_with_base(text, nullptr); }

std::optional<Url> Url::join(std::string_view reference) const { return parse_with_base(reference, this); }

// A file path whose only segment is a drive letter such as "C:" keeps it, so ".." cannot climb
// above the drive. An empty path stays empty.
void Url::shorten_path() {
  if (scheme_ == "file" && segments_.size() == 1 && normalized_windows_drive_letter(segments_[0])) return;
  if (!segments_.empty()) segments_.pop_back();
}

// Rebuilds path_ with a "/" before each segment: {"a", ""} gives "/a/". Any change to segments_
// must be followed by this call, or path() and str() go stale. Opaque paths are kept as parsed.
void Url::serialize_path() {
  if (opaque_path_) return;
  path_.clear();
  for (const auto& segment : segments_) path_ += "/" + segment;
}

// p walks the preprocessed input and reaches n once, so the current state sees kEof. A decrement
// rereads a character in the next state, and an increment consumes a look-ahead one. Every nullopt
// is a point where the standard fails. base may be null and is read only in the no-scheme,
// relative and file states.
std::optional<Url> Url::parse_with_base(std::string_view raw, const Url* base) {
  const std::string input = preprocess(raw);
  const std::string_view in = input;
  const ptrdiff_t n = static_cast<ptrdiff_t>(in.size());
  Url url;
  State state = State::SchemeStart;
  // Collects the scheme, authority, host, port or segment text until its state ends.
  std::string buffer;
  // at_sign_seen lets a later '@' turn the earlier one into userinfo text. inside_brackets keeps
  // an IPv6 host's colons from starting a port. password_token_seen makes only the first userinfo
  // ':' split username from password.
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  std::string password;

  auto special = [&] { return is_special(url.scheme_); };
  // Looks at the character after p, used to find "//".
  auto remaining_starts_with = [&](ptrdiff_t p, char c) { return p + 1 < n && in[p + 1] == c; };
  // A base's empty password becomes no password too, since the local one is stored only when
  // non-empty.
  auto copy_authority_from_base = [&] {
    url.username_ = base->username_;
    password = base->password_.value_or("");
    url.has_authority_ = base->has_authority_;
    url.host_ = base->host_;
    url.port_ = base->port_;
  };
  auto set_host = [&](std::string host) {
    url.has_authority_ = true;
    url.host_ = std::move(host);
  };
  // "?" starts the query and "#" the fragment; false for anything else.
  auto enter_query_or_fragment = [&](int c) {
    if (c == '?') {
      url.query_ = "";
      state = State::Query;
    } else if (c == '#') {
      url.fragment_ = "";
      state = State::Fragment;
    }
    return c == '?' || c == '#';
  };

  for (ptrdiff_t p = 0;; ++p) {
    // Read as unsigned, so a UTF-8 byte is never negative and never equals kEof.
    const int c = p >= 0 && p < n ? static_cast<unsigned char>(in[p]) : kEof;
    // A path separator: '/', and '\' too in special URLs.
    const bool slash = c == '/' || (special() && c == '\\');
    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer += ascii_lower(c);
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;

      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += ascii_lower(c);
        } else if (c == ':') {
          url.scheme_ = std::move(buffer);
          buffer.clear();
          if (url.scheme_ == "file") {
            state = State::File;
          } else if (special() && base && base->scheme_ == url.scheme_) {
            state = State::SpecialRelativeOrAuthority;
          } else if (special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining_starts_with(p, '/')) {
            state = State::PathOrAuthority;
            ++p;
          } else {
            // Anything else after a non-special scheme's colon, as in "mailto:x", is an opaque
            // path.
            url.opaque_path_ = true;
            state = State::OpaquePath;
          }
        } else {
          // A byte outside the scheme alphabet, or the end before any ':', means there was no
          // scheme. "foo/bar:x" is then reread from its first byte as a relative reference; -1
          // becomes 0 at the loop's ++p.
          buffer.clear();
          state = State::NoScheme;
          p = -1;  // start over without a scheme
        }
        break;

      case State::NoScheme:
        // Without a base, or against an opaque base, only a bare "#fragment" resolves.
        if (!base || (base->opaque_path_ && c != '#')) return std::nullopt;
        // An opaque base keeps its scheme, path and query, and takes the new fragment.
        if (base->opaque_path_) {
          url.scheme_ = base->scheme_;
          url.opaque_path_ = true;
          url.path_ = base->path_;
          url.query_ = base->query_;
          url.fragment_ = "";
          state = State::Fragment;
        } else {
          state = base->scheme_ == "file" ? State::File : State::Relative;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        // Two slashes name a new host; anything else resolves against the same-scheme base.
        if (c == '/' && remaining_starts_with(p, '/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      // A reference not starting with a slash takes the base's authority, path and query. '?' or
      // '#' replaces only what follows the path, while any other character drops the query and the
      // last segment before Path appends the reference: "c" against "/a/b" gives "/a/c". At kEof
      // the base is copied whole except its fragment.
      case State::Relative:
        url.scheme_ = base->scheme_;
        if (c == '/' || (special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          copy_authority_from_base();
          url.segments_ = base->segments_;
          url.query_ = base->query_;
          if (!enter_query_or_fragment(c) && c != kEof) {
            url.query_.reset();
            url.shorten_path();
            state = State::Path;
            --p;
          }
        }
        break;

      case State::RelativeSlash:
        // In special URLs, "//h", "/\h" and "\\h" all start a new authority.
        if (special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          // A single slash keeps only the base's authority; the path starts afresh.
          copy_authority_from_base();
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        // Leading slashes of either kind are skipped next, so "http:h" and "http:/h" still read h
        // as the host.
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining_starts_with(p, '/'))
          ++p;
        else
          --p;
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      // Whether text is userinfo is only known at '@', so it piles up in buffer. At each '@' it is
      // encoded into username or password. At the authority's end, p steps back so Host rereads
      // the rest. For "u:p@h/x", "u" becomes the username and "p" the password, then at '/' p
      // moves back to reread "h".
      case State::Authority:
        if (c == '@') {
          // "a@b@h" gives username "a%40b".
          if (at_sign_seen) buffer = "%40" + buffer;
          at_sign_seen = true;
          for (unsigned char b : buffer) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? password : url.username_, b, EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (c == kEof || slash || c == '?' || c == '#') {
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          // Steps back over the buffer and the current character, so Host reads the host and port
          // text from its start.
          p -= static_cast<ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Host:
        if (url.scheme_ == "file") {
          --p;
          state = State::FileHost;
        } else if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          auto host = url_detail::parse_host(buffer, special());
          if (!host) return std::nullopt;
          set_host(std::move(*host));
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || slash || c == '?' || c == '#') {
          --p;
          // Only special schemes need a non-empty host; for others the empty buffer goes to
          // parse_host.
          if (special() && buffer.empty()) return std::nullopt;
          auto host = url_detail::parse_host(buffer, special());
          if (!host) return std::nullopt;
          set_host(std::move(*host));
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::Port:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == kEof || slash || c == '?' || c == '#') {
          if (!buffer.empty()) {
            uint32_t port = 0;
            for (char d : buffer) {
              // Checking after every digit keeps the value within uint32_t for any length: "65536"
              // fails and "0080" gives 80.
              port = port * 10 + static_cast<uint32_t>(d - '0');
              if (port > 65535) return std::nullopt;
            }
            if (default_port(url.scheme_) == port)
              url.port_.reset();
            else
              url.port_ = static_cast<uint16_t>(port);
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return std::nullopt;
        }
        break;

      case State::File:
        url.scheme_ = "file";
        set_host("");
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base && base->scheme_ == "file") {
          url.host_ = base->host_;
          url.segments_ = base->segments_;
          url.query_ = base->query_;
          if (!enter_query_or_fragment(c) && c != kEof) {
            url.query_.reset();
            if (!starts_with_windows_drive_letter(in.substr(p)))
              url.shorten_path();
            else
              url.segments_.clear();
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        // A second slash begins a host. Otherwise the base's host is kept, and so is its drive
        // letter, unless the reference brings its own.
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base && base->scheme_ == "file") {
            url.host_ = base->host_;
            if (!starts_with_windows_drive_letter(c == kEof ? std::string_view() : in.substr(p)) &&
                !base->segments_.empty() && normalized_windows_drive_letter(base->segments_[0]))
              url.segments_.push_back(base->segments_[0]);
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (windows_drive_letter(buffer)) {
            state = State::Path;  // the buffer becomes the first segment
          } else if (buffer.empty()) {
            set_host("");
            state = State::PathStart;
          } else {
            auto host = url_detail::parse_host(buffer, true);
            if (!host) return std::nullopt;
            set_host(*host == "localhost" ? std::string() : std::move(*host));
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::PathStart:
        // A special URL always gets a path, and one leading separator is consumed. Other URLs may
        // go straight to a query or fragment, or end with an empty path.
        if (special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (!enter_query_or_fragment(c) && c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path:
        // Each separator, '?', '#' or the end closes a segment. At the end or before a query, ".."
        // and "." leave an empty last segment: "/a/b/.." gives "/a/", and "/a/./b" gives "/a/b".
        if (c == kEof || slash || c == '?' || c == '#') {
          if (double_dot(buffer)) {
            url.shorten_path();
            if (!slash) url.segments_.emplace_back();
          } else if (single_dot(buffer)) {
            if (!slash) url.segments_.emplace_back();
          } else {
            // A first file segment written "C|" becomes "C:".
            if (url.scheme_ == "file" && url.segments_.empty() && windows_drive_letter(buffer)) buffer[1] = ':';
            url.segments_.push_back(std::move(buffer));
          }
          buffer.clear();
          enter_query_or_fragment(c);
        } else {
          // Bytes are encoded as they arrive, so the dot checks see the encoded segment; '.' and
          // '%' pass unchanged.
          append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
        }
        break;

      case State::OpaquePath:
        if (c == '?' || c == '#') {
          // Spaces before a query or fragment do not survive serialising.
          while (!url.path_.empty() && url.path_.back() == ' ') url.path_.pop_back();
          enter_query_or_fragment(c);
        } else if (c != kEof) {
          // Only controls and non-ASCII bytes are encoded, so "mailto:a b" keeps its inner space.
          append_encoded(url.path_, static_cast<unsigned char>(c), EncodeSet::C0Control);
        }
        break;

      case State::Query:
        if (c == '#') {
          url.fragment_ = "";
          state = State::Fragment;
        } else if (c != kEof) {
          // Special schemes use the special-query set, which also encodes "'".
          append_encoded(*url.query_, static_cast<unsigned char>(c),
                         special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
        }
        break;

      case State::Fragment:
        // Later '#' characters are kept as they are, since the fragment set leaves them.
        if (c != kEof) append_encoded(*url.fragment_, static_cast<unsigned char>(c), EncodeSet::Fragment);
        break;
    }
    // A state that stepped back at the end reads kEof again on the next turn.
    if (p >= n) break;
  }
  // "u:@h" and "u@h" end alike, with no password.
  if (!password.empty()) url.password_ = std::move(password);
  url.serialize_path();
  return url;
}

// Userinfo is written only when a username or password is set; the stored port is never the
// default.
std::string Url::str() const {
  std::string s = scheme_ + ":";
  if (has_authority_) {
    s += "//";
    if (!username_.empty() || password_) {
      s += username_;
      if (password_) s += ":" + *password_;
      s += "@";
    }
    s += host_;
    if (port_) s += ":" + std::to_string(*port_);
  } else if (!opaque_path_ && segments_.size() > 1 && segments_[0].empty()) {
    s += "/.";  // keeps "//x" a path rather than a host when parsed again
  }
  s += path_;
  if (query_) s += "?" + *query_;
  if (fragment_) s += "#" + *fragment_;
  return s;
}

std::string Url::origin() const {
  std::string s = scheme_ + "://" + host_;
  if (port_) s += ":" + std::to_string(*port_);
  return s;
}

// Only hierarchical URLs with an authority get path "/"; other paths are kept.
Url Url::origin_root() const {
  Url u = *this;
  u.username_.clear();
  u.password_.reset();
  if (u.has_authority_ && !u.opaque_path_) {
    u.segments_ = {""};
    u.serialize_path();
  }
  u.query_.reset();
  u.fragment_.reset();
  return u;
}

bool same_origin(const Url& a, const Url& b) {
  if (a.scheme() != b.scheme()) return false;
  if (a.has_host() != b.has_host()) return false;
  if (a.host() != b.host()) return false;
  return a.port_or_known_default() == b.port_or_known_default();
}

}  // namespace qlm
