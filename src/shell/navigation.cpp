/*
 * Decides whether a URL is one of the application's own pages, and applies that test as the
 * navigation guard of window "local".
 */
#include "shell/navigation.h"

#include "shell/shell.h"

namespace qlm {

bool is_local_page(const Url& url, const std::optional<Url>& base) {
  if (url.scheme().empty()) return false;
  if (url.scheme() == kAssetScheme && url.host() == "localhost") return true;
  return base && same_origin(url, *base);
}

bool local_navigation_guard(App& app, const std::string& url_text) {
  auto url = Url::parse(url_text);
  if (!url) return false;
  auto shell = try_shell_state(app);
  // Without a registered Shell, only private-scheme localhost pages pass.
  std::optional<Url> base = shell ? shell->local_base : std::nullopt;
  return is_local_page(*url, base);
}

}  // namespace qlm
