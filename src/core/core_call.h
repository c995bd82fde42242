// The local window's request to the core: core_call carries one request of
// the local control panel to the core.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/cancel.h"
#include "platform/platform.h"

namespace qlm::core {

class CoreSupervisor;

// Limit of a core_call by path: 200 s for re-checks and self-tests, 120 s for
// diagnostics, 15 s for everything else.
std::chrono::seconds core_call_limit(const std::string& path);

// Blocking. Only paths under "/v1/" without "." or ".." segments; anything
// else is refused with {"kind":"bad_response"} before a request is made.
platform::IpcAnswer core_call(CoreSupervisor& sup, const std::string& method, const std::string& path,
                              const std::optional<nlohmann::ordered_json>& body, const CancelToken& cancel = {});

}  // namespace qlm::core
