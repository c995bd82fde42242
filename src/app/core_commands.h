// The local window's two core commands: core_call carries one request of the
// local control panel to the core; core_state answers the core's state.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/caller.h"
#include "platform/platform.h"

namespace qlm {

class App;

// Limit of a core_call by path: 200 s for re-checks and self-tests, 120 s for
// diagnostics, 15 s for everything else.
std::chrono::seconds core_call_limit(const std::string& path);

// Blocking: run it on the blocking pool. Only window "local", only paths
// under "/v1/" without "." or ".." segments; anything else is refused with
// {"kind":"bad_response"} before a request is made.
platform::IpcAnswer core_call(App& app, const Caller& caller, const std::string& method, const std::string& path,
                              const std::optional<nlohmann::ordered_json>& body);

// {"phase":…,"restarts":…,"message":…}
nlohmann::ordered_json core_state(App& app);

}  // namespace qlm
