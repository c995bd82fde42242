// The core's page commands: core_call and core_state for window "local".
#pragma once

#include <vector>

#include "commands/commands.h"

namespace qlm::core {

class CoreSupervisor;

std::vector<Command> commands(CoreSupervisor& sup);

}  // namespace qlm::core
