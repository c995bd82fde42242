// Values fixed once at start from the compiled-in console origin, and where
// the application's own pages come from.
#pragma once

#include <optional>
#include <string>

#include "net/url.h"

namespace qlm::console {

struct ConsoleConfig {
  // The console's origin with path "/": the base every console check
  // compares with.
  Url console_origin;
  // Where the application's own pages would be served over http; absent:
  // they come from the private scheme only.
  std::optional<Url> local_base;
  std::string app_version;
  // The origin with path "/" followed by "api/v1".
  std::string api_base;
  std::string desktop_user_agent;
  std::string service_user_agent;
  std::string desktop_auth_base;
  // User agent of the main webview: the engine's usual form for this
  // system, ending in `desktop_user_agent`, which the console looks for.
  std::string webview_user_agent;
};

// nullopt when the origin does not parse.
std::optional<ConsoleConfig> compute_console_config(const std::string& origin, const std::string& version);

}  // namespace qlm::console
