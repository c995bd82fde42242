// The webviews' cookie store, which both windows share.
#pragma once

#include <climits>
#include <cstdint>
#include <optional>
#include <string>

namespace qlm::platform {

// libsoup keeps a cookie's lifetime in an int.
inline constexpr int64_t kMaxCookieAge = INT_MAX;

struct Cookie {
  enum class SameSite { Lax, Strict };

  std::string name;
  std::string value;
  // A leading "." makes it a domain cookie (that host and the hosts under
  // it); without one it goes to exactly that host.
  std::string domain;
  std::string path = "/";
  bool http_only = true;
  bool secure = true;
  SameSite same_site = SameSite::Lax;
  // Seconds from now, 0 to kMaxCookieAge (0: already expired); none: the
  // cookie lasts for the browsing session.
  std::optional<int64_t> max_age;
};

// Both operations are carried out by the main thread; the caller waits for
// the store's answer, and the wait ends when the main loop ends. Never call
// them on the main thread.
class CookieStore {
 public:
  virtual ~CookieStore() = default;
  // Nothing when stored, else why the store refused it.
  virtual std::optional<std::string> set_cookie(const Cookie& cookie) = 0;
  // Deletes, one by one, every cookie the host of `url` receives, whatever
  // its path; a deletion that fails is skipped. Returns how many went.
  virtual size_t clear_cookies(const std::string& url) = 0;
};

}  // namespace qlm::platform
