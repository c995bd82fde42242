// The console route to open the next time window "main" enters the console.
// Whoever wants a console page the console cannot show yet puts it here; the
// entry takes it (leaving it empty), so each route is opened by one entry.
#pragma once

#include <optional>
#include <string>

#include "base/locked.h"

namespace qlm::console {

using PendingRoute = Locked<std::optional<std::string>>;

// The route an entry opens when none is pending.
inline constexpr const char* kDefaultRoute = "/dashboard";

}  // namespace qlm::console
