// Console notifications: opening the route of a notification the user
// clicked, and the command that raises one.
#pragma once

#include <string>
#include <vector>

#include "platform/commands.h"

namespace qlm::notify {

// Opens a waiting notification route, if any, on a thread named `reason`
// when called on the main thread.
void notify_open(const std::string& reason);

// Records that the application showed a notification of its own, one
// without a route: a later return to the application then opens nothing.
void mark_notification_shown();

std::vector<Command> commands();

}  // namespace qlm::notify
