// Console routes: which paths of the console the application opens by
// itself (from deep links, notifications, the tray and the global shortcut),
// and the console URL of a route.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/url.h"

namespace qlm::console {

// An id in a route, of the console or of window "local": 1 to 64 of A-Z,
// a-z, 0-9, "-", "_".
bool is_route_id(std::string_view id);

// The path is one of the console's own pages: "/dashboard", "/tasks/ID",
// "/contents/new", "/settings/logs" and the like (ID as is_route_id). No
// empty segment, no third segment, no other word.
bool is_console_route(std::string_view path);

// A console route with an optional query of at most 256 bytes of A-Z, a-z,
// 0-9 and "-_=&.%"; a bare trailing "?" is dropped. Nothing when refused.
std::optional<std::string> sanitize_route(std::string_view text);

// `base` (the console origin with path "/") joined with the route after its
// leading slashes; `base` itself when the join fails or would leave the
// console's origin ("/javascript:…", "/http:evil", "/\\evil.example").
Url console_url(const Url& base, std::string_view route);

}  // namespace qlm::console
