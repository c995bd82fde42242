/*
 * Answers the dispatcher's caller checks from the calling window's label and page URL: only window
 * "main" with a readable, parsable URL can be the console or the sign-in page, and passes picks
 * the test each Check names.
 */
#include "console/callers.h"

#include "console/pages.h"

namespace qlm::console {

namespace {

// The page of window "main" that called, when its URL could be read.
std::optional<Url> main_window_page(const Caller& caller) {
  if (caller.window_label != "main" || !caller.url) return std::nullopt;
  return Url::parse(*caller.url);
}

}  // namespace

bool is_console_caller(const ConsoleConfig& console, const Caller& caller) {
  auto url = main_window_page(caller);
  return url && same_origin(*url, console.console_origin);
}

bool require_main_caller(const ConsoleConfig& console, const Caller& caller) {
  auto url = main_window_page(caller);
  return url && is_local_page(*url, console.local_base);
}

bool passes(Check check, const ConsoleConfig& console, const Caller& caller) {
  switch (check) {
    case Check::None:
      return true;
    case Check::ConsoleCaller:
      return is_console_caller(console, caller);
    case Check::SignInPage:
      return require_main_caller(console, caller);
    case Check::LocalWindow:
      // Only the label is tested here; the page URL of window "local" is not looked at.
      return caller.window_label == "local";
    case Check::LocalWindowOrSignInPage:
      return caller.window_label == "local" || require_main_caller(console, caller);
    case Check::ConsoleCallerOrSignInPage:
      return is_console_caller(console, caller) || require_main_caller(console, caller);
  }
  // Reached only for a value outside the listed enumerators, which is refused.
  return false;
}

}  // namespace qlm::console
