#include "windows/commands.h"

#include "windows/windows.h"

namespace qlm::windows {

std::vector<Command> commands(Windows&) {
  // Declared, not built yet.
  return {
      {.name = "take_pending_route", .runs = Runs::Inline, .grants = {kLocalWindowGrant}},
      {.name = "reveal_file", .runs = Runs::Inline, .grants = {kLocalWindowGrant}, .args = {{"path", Arg::Text}}},
      {.name = "open_local", .runs = Runs::Task, .grants = {kConsoleGrant, kSignInPageGrant},
       .check = Check::ConsoleCallerOrSignInPage, .args = {{"route", Arg::OptionalText}}},
  };
}

}  // namespace qlm::windows
