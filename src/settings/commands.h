// The host settings commands of window "local": the application's version,
// launch at login and the update channel.
#pragma once

#include <string>
#include <vector>

#include "commands/commands.h"

namespace qlm::settings {

class SettingsStore;

inline constexpr const char* kAutostartFailedText = "没能修改开机启动设置";
inline constexpr const char* kBadChannelText = "无效的更新渠道";

std::vector<Command> commands(SettingsStore& store, platform::Autostart& autostart, std::string version);

}  // namespace qlm::settings
