// The stand-in console's pages: console routes, the login page, test pages
// for the navigation guards and the watchdog, the frame of another origin,
// and the device-approval page a browser shows.
#pragma once

#include <optional>
#include <string>

#include "common.hpp"

namespace qlm_cloud {

struct PageContext {
  std::string path;          // path and query as requested
  Json cookies;              // name -> value, as received
  std::optional<Json> visitor;  // the signed-in session, when the cookie is valid
  std::string other_origin;  // for the frame page
};

std::string console_page(const PageContext& c, const std::string& title);
std::string login_page(const PageContext& c);
std::string links_page(const PageContext& c);
std::string frame_page(const PageContext& c);
// kind: "script", "css", "import" or "error".
std::string chunk_page(const PageContext& c, const std::string& kind);
std::string blank_page();
std::string embed_page(const std::string& console_origin);
std::string not_found_page(const std::string& path);
std::string entry_page(int status);
// The browser's page at the verification URL. `request` is the sign-in
// request behind the code (none: unknown code or no code given).
std::string device_page(const std::optional<Json>& request, const std::string& code);

extern const char* const kAppScript;
extern const char* const kStyleSheet;

}  // namespace qlm_cloud
