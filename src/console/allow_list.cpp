/*
 * Decides whether a parsed URL may leave for the browser: https only, no user or password, a host
 * present, and the lower-cased host equal to or under the product domain or a listed platform
 * domain.
 */
#include "console/allow_list.h"

#include <string>

namespace qlm::console {

namespace {

bool host_in_domain(std::string_view host, std::string_view domain) {
  if (domain.empty()) return false;
  if (host == domain) return true;
  // Example: host "a.b.com" with domain "b.com" matches because the character before the suffix is
  // a dot; "ab.com" does not.
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

bool is_allowed_https_url(const Url& url, std::string_view product_domain) {
  if (url.scheme() != "https") return false;
  if (!url.username().empty() || url.password()) return false;
  if (!url.has_host()) return false;
  const std::string host = ascii_lower(url.host());
  if (host_in_domain(host, product_domain)) return true;
  for (std::string_view domain : kPlatformDomains)
    if (host_in_domain(host, domain)) return true;
  return false;
}

}  // namespace qlm::console
