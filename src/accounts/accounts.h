// The console's platform-account logins on this computer's core: start one,
// poll it, cancel it. Blocking bodies, run as tasks; the dispatcher has
// checked for a console caller before they run.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/commands.h"

namespace qlm::core {
class CoreSupervisor;
}

namespace qlm::accounts {

// The id in lower case when it has the form 8-4-4-4-12 hex digits (either
// case); nullopt otherwise.
std::optional<std::string> normalize_account_id(std::string_view id);

// `rebind` omitted or null means false.
platform::IpcAnswer login(core::CoreSupervisor& core, const std::string& account_id, std::optional<bool> rebind,
                          const CancelToken& cancel);
platform::IpcAnswer login_status(core::CoreSupervisor& core, const std::string& account_id, const CancelToken& cancel);
platform::IpcAnswer login_cancel(core::CoreSupervisor& core, const std::string& account_id, const CancelToken& cancel);

std::vector<Command> commands(core::CoreSupervisor& core);

}  // namespace qlm::accounts
