/*
 * Returns an empty script for any origin, which create_main_window then leaves out.
 */
#include "shell/console_scripts.h"

namespace qlm {

std::string console_watchdog_script(const std::string&) { return {}; }

}  // namespace qlm
