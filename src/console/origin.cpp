/*
 * Derives the console configuration once from the origin text and the version: every base and user
 * agent is built from the origin root, and the webview agent names the kernel's machine type.
 */
#include "console/origin.h"

#include <sys/utsname.h>

namespace qlm::console {

namespace {

// The machine as the kernel names it ("x86_64", "aarch64").
std::string machine() {
  struct utsname u {};
  // A failed uname or an empty machine name falls back to x86_64.
  if (::uname(&u) != 0 || u.machine[0] == '\0') return "x86_64";
  return u.machine;
}

}  // namespace

std::optional<ConsoleConfig> compute_console_config(const std::string& origin, const std::string& version) {
  auto url = Url::parse(origin);
  if (!url || url->opaque()) return std::nullopt;
  ConsoleConfig c{url->origin_root(), std::nullopt, version, {}, {}, {}, {}, {}};
  c.api_base = url->origin_root().str() + "api/v1";
  c.desktop_user_agent = "QuillmarshDesktop/" + version;
  c.service_user_agent = "Quillmarsh/" + version + " " + c.desktop_user_agent;
  std::string base = c.api_base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  c.desktop_auth_base = base + "/desktop-auth";
  c.webview_user_agent =
      "Mozilla/5.0 (X11; Linux " + machine() + ") AppleWebKit/605.1.15 (KHTML, like Gecko) " + c.desktop_user_agent;
  return c;
}

}  // namespace qlm::console
