// Values derived once at start from the compiled-in console origin.
#pragma once

#include <optional>
#include <string>

#include "net/url.h"

namespace qlm {

struct ConsoleConfig {
  Url console_origin;
  std::string app_version;
  // The origin with path "/" followed by "api/v1".
  std::string api_base;
  std::string desktop_user_agent;
  std::string service_user_agent;
  std::string desktop_auth_base;
  // User agent of the main webview.
  std::string webview_user_agent;
};

// nullopt when the origin does not parse.
std::optional<ConsoleConfig> compute_console_config(const std::string& origin, const std::string& version);

}  // namespace qlm
