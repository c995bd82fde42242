// The connectivity commands.
#pragma once

#include <vector>

#include "platform/commands.h"

namespace qlm::console {

struct Monitor;

std::vector<Command> commands(Monitor& monitor);

}  // namespace qlm::console
