#include "console/commands.h"

#include "console/monitor.h"

namespace qlm::console {

std::vector<Command> commands(Monitor&) {
  // Declared, not built yet.
  return {
      {.name = "desktop_info", .runs = Runs::Inline, .grants = {kConsoleGrant}, .check = Check::ConsoleCaller},
      {.name = "open_external", .runs = Runs::Inline, .grants = {kConsoleGrant}, .check = Check::ConsoleCaller,
       .args = {{"url", Arg::Text}}},
      {.name = "set_badge", .runs = Runs::Inline, .grants = {kConsoleGrant}, .check = Check::ConsoleCaller,
       .args = {{"count", Arg::Integer}}},
  };
}

}  // namespace qlm::console
