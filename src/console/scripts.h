// Scripts put into the pages of window "main".
#pragma once

#include <optional>
#include <string>

namespace qlm::console {

// The DOM event with which a notification's route reaches the console page.
inline constexpr const char* kNotificationOpenEvent = "quillmarsh:notification-open";

// The console watchdog script with `console_origin` (scheme, "://", host and
// a non-default port, ASCII) filled in.
std::string console_watchdog_script(const std::string& console_origin);

// The script that hands a notification's route (or none) to the console
// page.
std::string notification_open_script(const std::optional<std::string>& route);

}  // namespace qlm::console
