#include "console/scripts.h"

namespace qlm::console {

std::string console_watchdog_script(const std::string&) { return {}; }

}  // namespace qlm::console
