// Window "main": built by setup on the sign-in page, later showing the console.
#pragma once

#include <string>

#include "platform/platform.h"

namespace qlm::windows {

struct Windows;

// Builds window "main", hidden, with its restored geometry and hooks. Returns
// an empty string on success, else the error.
std::string create_main_window(Windows& w);

// Hooks of window "main".
bool on_main_navigation(Windows& w, const std::string& url);
void on_main_page_load(Windows& w, platform::PageLoadEvent event, const std::string& url);

}  // namespace qlm::windows
