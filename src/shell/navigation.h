// Which pages the windows may show.
#pragma once

#include <optional>
#include <string>

#include "net/url.h"

namespace qlm {

class App;

// The private scheme the application's own pages are served from.
inline constexpr const char* kAssetScheme = "qlm";

// The URL is one of the application's own pages: the private scheme with host
// "localhost", or, when a base is given, the same origin as that base.
bool is_local_page(const Url& url, const std::optional<Url>& base);

// Navigation hook of window "local": only the application's own pages load.
bool local_navigation_guard(App& app, const std::string& url);

}  // namespace qlm
