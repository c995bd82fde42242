/*
 * Lists the connectivity command rows, both run inline: connectivity for window "local",
 * retry_connect also for the sign-in page.
 */
#include "console/commands.h"

#include "console/monitor.h"

namespace qlm::console {

std::vector<Command> commands(Monitor&) {
  // Declared, not built yet.
  return {
      {.name = "connectivity", .runs = Runs::Inline, .grants = {kLocalWindowGrant}},
      {.name = "retry_connect", .runs = Runs::Inline, .grants = {kLocalWindowGrant, kSignInPageGrant},
       .check = Check::LocalWindowOrSignInPage},
  };
}

}  // namespace qlm::console
