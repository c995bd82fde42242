#include "net/url.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace qlm {

namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim_c0_space(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
  return s;
}

// Tabs and newlines are removed anywhere, as browsers do.
std::string strip_tab_newline(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return out;
}

std::string remove_dot_segments(const std::string& path) {
  std::vector<std::string> out;
  size_t i = 0;
  // Path begins with "/".
  std::string seg;
  bool trailing = false;
  while (i <= path.size()) {
    size_t j = path.find('/', i + 1);
    if (j == std::string::npos) j = path.size();
    seg = path.substr(i + 1, j - i - 1);
    std::string l = lower_ascii(seg);
    if (l == "." || l == "%2e") {
      trailing = true;
    } else if (l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e") {
      if (!out.empty()) out.pop_back();
      trailing = true;
    } else {
      out.push_back(seg);
      trailing = false;
    }
    if (j >= path.size()) break;
    i = j;
  }
  std::string r;
  for (const auto& s : out) r += "/" + s;
  if (trailing) r += "/";
  if (r.empty()) r = "/";
  return r;
}

bool valid_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

bool valid_host_char(char c) {
  // Forbidden host code points of the URL standard.
  static const std::string forbidden = std::string("\0\t\n\r #/:<>?@[\\]^|", 18);
  return forbidden.find(c) == std::string::npos && static_cast<unsigned char>(c) > 0x1f && c != 0x7f;
}

}  // namespace

bool Url::is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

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

std::optional<Url> Url::parse(std::string_view input) {
  std::string text = strip_tab_newline(trim_c0_space(input));
  std::string_view s = text;
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || !valid_scheme(s.substr(0, colon))) return std::nullopt;
  Url u;
  u.scheme_ = lower_ascii(s.substr(0, colon));
  std::string_view rest = s.substr(colon + 1);
  const bool special = is_special(u.scheme_);

  // Fragment and query.
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    u.fragment_ = std::string(rest.substr(h + 1));
    rest = rest.substr(0, h);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.query_ = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  std::string normalized(rest);
  if (special) std::replace(normalized.begin(), normalized.end(), '\\', '/');
  std::string_view r = normalized;

  if (r.substr(0, 2) == "//" || (special && u.scheme_ != "file")) {
    // Special schemes take their authority even after one or three slashes.
    while (!r.empty() && r.front() == '/') {
      r.remove_prefix(1);
      if (!special && normalized.size() - r.size() == 2) break;
    }
    u.has_authority_ = true;
    size_t end = r.find('/');
    std::string_view authority = r.substr(0, end);
    std::string_view path = end == std::string_view::npos ? std::string_view() : r.substr(end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      authority = authority.substr(at + 1);
      if (auto c = userinfo.find(':'); c != std::string_view::npos) {
        u.username_ = std::string(userinfo.substr(0, c));
        u.password_ = std::string(userinfo.substr(c + 1));
        if (u.password_->empty()) u.password_.reset();
      } else {
        u.username_ = std::string(userinfo);
      }
    }
    std::string_view hostport = authority;
    std::string_view port_text;
    if (!hostport.empty() && hostport.front() == '[') {
      auto close = hostport.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      u.host_ = lower_ascii(hostport.substr(0, close + 1));
      std::string_view after = hostport.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return std::nullopt;
        port_text = after.substr(1);
      }
    } else {
      auto c = hostport.rfind(':');
      std::string_view host = hostport;
      if (c != std::string_view::npos) {
        host = hostport.substr(0, c);
        port_text = hostport.substr(c + 1);
      }
      if (!std::all_of(host.begin(), host.end(), valid_host_char)) return std::nullopt;
      u.host_ = special ? lower_ascii(host) : std::string(host);
    }
    if (special && u.scheme_ != "file" && u.host_.empty()) return std::nullopt;
    if (!port_text.empty()) {
      if (!std::all_of(port_text.begin(), port_text.end(), [](char ch) { return std::isdigit(static_cast<unsigned char>(ch)); }))
        return std::nullopt;
      if (port_text.size() > 5) return std::nullopt;
      unsigned long p = std::stoul(std::string(port_text));
      if (p > 65535) return std::nullopt;
      if (default_port(u.scheme_) != static_cast<uint16_t>(p)) u.port_ = static_cast<uint16_t>(p);
    }
    std::string p(path);
    if (p.empty()) {
      if (special) p = "/";
    } else {
      p = remove_dot_segments(p);
    }
    u.path_ = p;
  } else if (!r.empty() && r.front() == '/') {
    // A path without authority ("file:/x", "foo:/x").
    u.path_ = remove_dot_segments(std::string(r));
  } else {
    u.path_ = std::string(r);  // opaque
  }
  return u;
}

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

Url Url::origin_root() const {
  Url u = *this;
  u.username_.clear();
  u.password_.reset();
  if (u.has_authority_) u.path_ = "/";
  u.query_.reset();
  u.fragment_.reset();
  return u;
}

std::optional<Url> Url::join(std::string_view reference) const {
  std::string ref = strip_tab_newline(trim_c0_space(reference));
  // A reference with a scheme stands alone.
  if (auto c = ref.find(':'); c != std::string::npos && valid_scheme(std::string_view(ref).substr(0, c))) {
    auto slash = ref.find('/');
    if (slash == std::string::npos || c < slash) return parse(ref);
  }
  if (opaque()) return std::nullopt;
  if (ref.rfind("//", 0) == 0) return parse(scheme_ + ":" + ref);
  Url u = *this;
  u.fragment_.reset();
  std::string_view r = ref;
  std::optional<std::string> frag, query;
  if (auto h = r.find('#'); h != std::string_view::npos) {
    frag = std::string(r.substr(h + 1));
    r = r.substr(0, h);
  }
  if (auto q = r.find('?'); q != std::string_view::npos) {
    query = std::string(r.substr(q + 1));
    r = r.substr(0, q);
  }
  if (r.empty()) {
    if (query) u.query_ = query;
  } else {
    std::string path;
    if (r.front() == '/') {
      path = std::string(r);
    } else {
      auto last = u.path_.rfind('/');
      path = (last == std::string::npos ? std::string("/") : u.path_.substr(0, last + 1)) + std::string(r);
    }
    u.path_ = remove_dot_segments(path);
    u.query_ = query;
  }
  u.fragment_ = frag;
  return u;
}

bool same_origin(const Url& a, const Url& b) {
  if (a.scheme() != b.scheme()) return false;
  if (a.has_host() != b.has_host()) return false;
  if (a.host() != b.host()) return false;
  return a.port_or_known_default() == b.port_or_known_default();
}

}  // namespace qlm
