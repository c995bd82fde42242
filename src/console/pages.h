// Which pages are the application's own.
#pragma once

#include <optional>

#include "net/url.h"

namespace qlm::console {

// The URL is one of the application's own pages: the private scheme with host
// "localhost", or, when a base is given, the same origin as that base.
bool is_local_page(const Url& url, const std::optional<Url>& base);

}  // namespace qlm::console
