/*
 * Parses with the application's URL type; yields its origin, or empty without a host.
 */
#include "net/origin.h"

#include "net/url.h"

namespace qlm::net {

std::string origin_of(std::string_view text) {
  auto url = Url::parse(text);
  if (!url || !url->has_host()) return {};
  return url->origin();
}

}  // namespace qlm::net
