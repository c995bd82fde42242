// Window "main": built by setup on the sign-in page, later showing the console.
#pragma once

#include <string>

#include "console/origin.h"
#include "platform/platform.h"

namespace qlm {

class App;

// Builds window "main", hidden, with its restored geometry and hooks. Returns
// an empty string on success, else the error.
std::string create_main_window(App& app, const ConsoleConfig& console);

// Hooks of window "main".
bool on_main_navigation(App& app, const std::string& url);
void on_main_page_load(App& app, platform::PageLoadEvent event, const std::string& url);

}  // namespace qlm
