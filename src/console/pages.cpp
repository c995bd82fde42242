/*
 * A URL with no scheme is refused first; the private asset scheme counts only with host localhost,
 * otherwise the optional base's origin decides.
 */
#include "console/pages.h"

#include "platform/platform.h"

namespace qlm::console {

bool is_local_page(const Url& url, const std::optional<Url>& base) {
  if (url.scheme().empty()) return false;
  if (url.scheme() == platform::kAssetScheme && url.host() == "localhost") return true;
  return base && same_origin(url, *base);
}

}  // namespace qlm::console
