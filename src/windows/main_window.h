// Window "main": built by setup on the sign-in page, later showing the console.
#pragma once

#include <string>

#include "platform/platform.h"

namespace qlm::windows {

struct Windows;

// Builds window "main", hidden, with its restored geometry and hooks. Returns
// an empty string on success, else the error.
std::string create_main_window(Windows& w);

// Hooks of window "main", on the main thread.
// The console, the sign-in page (only right after the application sent the
// window there), the console's blobs and blank frames load; web and mail
// addresses go to the browser; everything else is refused with a log line
// naming the scheme.
platform::NavigationVerdict on_main_navigation(Windows& w, const std::string& url);
// A request for a new window: a console page opens in window "main", web and
// mail addresses in the browser; the new window itself never opens.
void on_new_window(Windows& w, const std::string& url);
// Keeps `console_loaded` and `shell_page_allowed` current, and announces the
// console's login page.
void on_page_load(Windows& w, platform::PageLoadEvent event, const std::string& url);

}  // namespace qlm::windows
