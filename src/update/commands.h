// Self-update: the local window's update commands.
#pragma once

#include <vector>

#include "platform/commands.h"

namespace qlm::update {

std::vector<Command> commands();

}  // namespace qlm::update
