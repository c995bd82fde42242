// Scripts put into the pages of window "main".
#pragma once

#include <string>

namespace qlm::console {

// The console watchdog script with the console origin filled in; empty while
// the application has none to inject.
std::string console_watchdog_script(const std::string& console_origin);

}  // namespace qlm::console
