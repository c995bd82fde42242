#include "settings/commands.h"

#include "settings/settings.h"

namespace qlm::settings {

std::vector<Command> commands(SettingsStore&) {
  // Declared, not built yet.
  return {
      {.name = "set_autostart", .runs = Runs::Inline, .grants = {kLocalWindowGrant},
       .args = {{"enabled", Arg::Bool}}},
      {.name = "set_update_channel", .runs = Runs::Inline, .grants = {kLocalWindowGrant},
       .args = {{"channel", Arg::Text}}},
      {.name = "shell_info", .runs = Runs::Inline, .grants = {kLocalWindowGrant}},
  };
}

}  // namespace qlm::settings
