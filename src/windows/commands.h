// The local window's own commands, and opening it from the console.
#pragma once

#include <vector>

#include "commands/commands.h"

namespace qlm::windows {

struct Windows;

std::vector<Command> commands(Windows& w);

}  // namespace qlm::windows
