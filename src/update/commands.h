// Self-update: the local window's update commands.
#pragma once

#include <vector>

#include "commands/commands.h"

namespace qlm::update {

class Updater;

std::vector<Command> commands(Updater& updater);

}  // namespace qlm::update
