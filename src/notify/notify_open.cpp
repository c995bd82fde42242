#include "notify/notify_open.h"

namespace qlm::notify {

// No notification can be waiting until notifications are sent.
void notify_open(const std::string&) {}

std::vector<Command> commands() {
  // Declared, not built yet.
  return {
      {.name = "notify", .runs = Runs::Inline, .grants = {kConsoleGrant}, .check = Check::ConsoleCaller,
       .args = {{"kind", Arg::Text}, {"text", Arg::Text}, {"route", Arg::OptionalText}}},
  };
}

}  // namespace qlm::notify
