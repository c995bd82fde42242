/*
 * Checks a cookie the service asked for and turns it into a `platform::Cookie` for the console's
 * host. Name, value, length and path are refused first, then the domain is checked against the
 * host and written host-only or with a leading dot. The remaining attributes are narrowed: Secure
 * only over https, SameSite either Strict or Lax, and Max-Age clamped.
 */
#include "auth/web_cookie.h"

#include <algorithm>

#include "net/public_suffix.h"

namespace qlm::auth {

namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool has_control_or_semicolon(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f || c == ';';
  });
}

// An IP address names one machine; no other host is "under" it.
bool is_ip_host(std::string_view host) {
  if (!host.empty() && host.front() == '[') return true;
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

}  // namespace

bool cookie_domain_fits(std::string_view domain_text, std::string_view host) {
  std::string domain = lower_ascii(domain_text);
  if (!domain.empty() && domain.front() == '.') domain.erase(0, 1);
  if (domain.empty() || host.empty()) return false;
  if (domain == host) return true;
  // The host must exceed the domain by at least a dot and one character: "example.com" (11) fits
  // "app.example.com" (15), where host[3] is the required '.'.
  if (is_ip_host(host) || host.size() <= domain.size() + 1) return false;
  if (!host.ends_with(domain) || host[host.size() - domain.size() - 1] != '.') return false;
  return !net::is_public_suffix(domain);
}

std::variant<platform::Cookie, std::string> console_cookie(const ServiceCookie& wanted, const Url& console_base) {
  if (wanted.name.empty() || wanted.name.find_first_of("= \t,") != std::string::npos ||
      has_control_or_semicolon(wanted.name) || has_control_or_semicolon(wanted.value))
    return std::string("Cookie 的名字或值里有不允许的字符");
  if (wanted.name.size() + wanted.value.size() > kMaxCookieBytes) return std::string("Cookie 太长");
  if (wanted.path.empty() || wanted.path.front() != '/' || wanted.path.size() > kMaxCookiePathBytes ||
      has_control_or_semicolon(wanted.path))
    return std::string("Cookie 的路径不能用");

  const std::string& host = console_base.host();
  platform::Cookie c;
  c.name = wanted.name;
  c.value = wanted.value;
  c.path = wanted.path;
  if (!wanted.domain) {
    if (host.empty()) return std::string("控制台地址没有主机名");
    c.domain = host;
  } else {
    if (!cookie_domain_fits(*wanted.domain, host)) return std::string("Cookie 的域不属于控制台");
    std::string domain = lower_ascii(*wanted.domain);
    // `front()` has a character here: `cookie_domain_fits` refused an empty or "."-only domain.
    const bool dotted = domain.front() == '.';
    if (dotted) domain.erase(0, 1);
    // A parent is meant for the hosts under it; the host itself stays
    // host-only unless the answer asked for the dot.
    c.domain = (dotted || domain != host) ? "." + domain : domain;
  }
  c.http_only = wanted.http_only;
  // A Secure request on an http console is dropped rather than refused.
  c.secure = wanted.secure && console_base.scheme() == "https";
  c.same_site = (wanted.same_site == "Strict" || wanted.same_site == "strict") ? platform::Cookie::SameSite::Strict
                                                                           : platform::Cookie::SameSite::Lax;
  // A negative Max-Age becomes 0, i.e. already expired; without Max-Age the cookie stays a session
  // cookie.
  if (wanted.max_age) c.max_age = std::clamp<int64_t>(*wanted.max_age, 0, platform::kMaxCookieAge);
  return c;
}

}  // namespace qlm::auth
