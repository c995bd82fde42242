// What the console's core commands share: one core request answered the way
// the console page expects (the core's JSON, the core's own error object, or
// a console error value).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/commands.h"
#include "core/http_client.h"

namespace qlm::core {

class CoreSupervisor;

// The core's "error" object when its error answer carries one with a string
// "code"; {"code":"too_large","message":…} for an image over the limit;
// otherwise {"code":"unavailable"}.
nlohmann::ordered_json map_core_error(const CoreError& err);

// {"code":"invalid"}
platform::IpcAnswer invalid_answer();

// Blocking: one core request, its result mapped for the console.
platform::IpcAnswer console_core_request(CoreSupervisor& sup, const std::string& method, const std::string& path,
                                         const std::optional<nlohmann::ordered_json>& body, std::chrono::seconds limit,
                                         const CancelToken& cancel);

// The row of a console command answered by the core: a task, granted to
// window "main" on its own pages and the console, for console callers only.
Command console_core_command(std::string_view name, std::vector<Arg> args, CommandBody body);

}  // namespace qlm::core
