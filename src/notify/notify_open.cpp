#include "notify/notify_open.h"

namespace qlm::notify {

// No notification can be waiting until notifications are sent.
void notify_open(const std::string&) {}

// Nothing is waiting to be replaced until console notifications carry routes.
void mark_notification_shown() {}

std::vector<Command> commands() {
  // Declared, not built yet.
  return {
      {.name = "notify", .runs = Runs::Inline, .grants = {kConsoleGrant}, .check = Check::ConsoleCaller,
       .args = {{"kind", Arg::Text}, {"text", Arg::Text}, {"route", Arg::OptionalText}}},
  };
}

}  // namespace qlm::notify
