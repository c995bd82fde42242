// The caller checks the dispatcher applies before a command's body: who is
// the console, who is the sign-in page.
#pragma once

#include "commands/commands.h"
#include "console/origin.h"

namespace qlm::console {

// Window "main" showing a page of the console origin.
bool is_console_caller(const ConsoleConfig& console, const Caller& caller);
// Window "main" showing one of the application's own pages (the sign-in
// page check).
bool require_main_caller(const ConsoleConfig& console, const Caller& caller);

// Whether `caller` passes `check`.
bool passes(Check check, const ConsoleConfig& console, const Caller& caller);

}  // namespace qlm::console
