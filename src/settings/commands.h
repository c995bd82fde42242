// The host settings commands of window "local".
#pragma once

#include <vector>

#include "platform/commands.h"

namespace qlm::settings {

class SettingsStore;

std::vector<Command> commands(SettingsStore& store);

}  // namespace qlm::settings
