#include "update/commands.h"

namespace qlm::update {

std::vector<Command> commands() {
  // Declared, not built yet.
  return {
      {.name = "check_update", .runs = Runs::Task, .grants = {kLocalWindowGrant}},
      {.name = "install_update", .runs = Runs::Task, .grants = {kLocalWindowGrant}},
      {.name = "pending_update", .runs = Runs::Inline, .grants = {kLocalWindowGrant}},
  };
}

}  // namespace qlm::update
