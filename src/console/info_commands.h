// The console page's information commands: which desktop application it
// runs in and how this computer's core is (desktop_info), opening an allowed
// outside link in the browser (open_external; the console is our own origin,
// so no throttle), and the count on the launcher icon (set_badge).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "platform/device.h"

namespace qlm::console {

// The console commands the application offers, in the order desktop_info
// lists them.
inline constexpr const char* kConsoleCommandNames[] = {
    "desktop_info",         "open_external",      "reauth",        "set_badge",
    "notify",               "open_local",         "sign_out",      "reference_fetch",
    "reference_fetch_status", "reference_fetch_image", "reference_fetch_cancel", "account_login",
    "account_login_status", "account_login_cancel"};

// What desktop_info reads, each a copy taken at the call; no request goes to
// the core.
struct InfoSources {
  // Whether the core's phase is "ready".
  std::function<bool()> core_ready;
  // The core's last answered status, when one is cached.
  std::function<std::optional<platform::Json>()> cached_status;
  // This computer; platform::device_info.
  std::function<platform::DeviceInfo()> device;
  std::string app_version;
};

// The console's view of the local core: ready only with the core ready and
// a status cached; every field from that status when it has the expected
// type, else its empty value.
platform::Json local_state(bool core_ready, const std::optional<platform::Json>& status);

platform::Json desktop_info(const InfoSources& sources);

// A badge count as the launcher shows it: 0 to 9999.
uint32_t clamp_badge(int64_t count);

struct InfoDeps {
  InfoSources sources;
  platform::Platform& platform;
  // The maker's own domain, first of the outside allow-list.
  std::string product_domain;
};

std::vector<Command> info_commands(InfoDeps deps);

}  // namespace qlm::console
