// The console's session cookie, built from the service's answer: which of
// its attributes go into the webviews' cookie store, and which answers are
// refused before they get there.
#pragma once

#include <string>
#include <variant>

#include "auth/api.h"
#include "net/url.h"
#include "platform/cookies.h"

namespace qlm::auth {

// Longest name and value together, as browsers keep them.
inline constexpr size_t kMaxCookieBytes = 4096;
inline constexpr size_t kMaxCookiePathBytes = 1024;

// The cookie for `console_base`, or why it is refused:
// - domain: the given one when it is the console's host or a parent of it
//   that is not a public suffix (a parent becomes a domain cookie, so the
//   console's host receives it); absent: the console's host, host-only;
// - Secure only when asked for and the console is https; SameSite Strict
//   only for "Strict"/"strict", else Lax; HttpOnly as given;
// - Max-Age clamped to the store's range, 0 or less meaning already
//   expired; absent: a session cookie;
// - a name, value or path holding control characters or ";" is refused.
std::variant<platform::Cookie, std::string> console_cookie(const ServiceCookie& wanted, const Url& console_base);

// Whether a cookie scoped to `domain` (any case, an optional leading dot)
// may be set for `host` (a URL's host).
bool cookie_domain_fits(std::string_view domain, std::string_view host);

}  // namespace qlm::auth
