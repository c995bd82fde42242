/*
 * Decides from the calling webview's label and parsed URL whether a page command comes from window
 * "main". One check requires the console origin, the other one of the application's own pages. A
 * missing or unparsable URL is refused by both.
 */
#include "app/caller.h"

#include "net/url.h"
#include "shell/navigation.h"
#include "shell/shell.h"

namespace qlm {

bool is_console_caller(App& app, const Caller& caller) {
  if (caller.window_label != "main") return false;
  if (!caller.url) return false;
  auto url = Url::parse(*caller.url);
  if (!url) return false;
  return same_origin(*url, shell_state(app).console_base);
}

bool require_main_caller(App& app, const Caller& caller) {
  if (caller.window_label != "main") return false;
  if (!caller.url) return false;
  auto url = Url::parse(*caller.url);
  if (!url) return false;
  return is_local_page(*url, shell_state(app).local_base);
}

nlohmann::json serialize_error_code(ConsoleErrorCode code) {
  static const char* names[] = {"forbidden", "invalid", "rate_limited", "signed_out", "unavailable"};
  return nlohmann::json{{"code", names[static_cast<int>(code)]}};
}

}  // namespace qlm
