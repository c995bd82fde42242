// What the console's core commands share: one core request answered the way
// the console page expects (the core's JSON, the core's own error object, or
// a console error value).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/http_client.h"
#include "platform/platform.h"

namespace qlm {
class App;
struct Caller;
}  // namespace qlm

namespace qlm::core {

// The core's "error" object when its error answer carries one with a string
// "code"; {"code":"too_large","message":…} for an image over the limit;
// otherwise {"code":"unavailable"}.
nlohmann::ordered_json map_core_error(const CoreError& err);

// Window "main" showing the console; else the answer {"code":"forbidden"}.
std::optional<platform::IpcAnswer> require_console_caller(App& app, const Caller& caller);

// {"code":"invalid"}
platform::IpcAnswer invalid_answer();

// Blocking: one core request, its result mapped for the console.
platform::IpcAnswer console_core_request(App& app, const std::string& method, const std::string& path,
                                         const std::optional<nlohmann::ordered_json>& body, std::chrono::seconds limit);

}  // namespace qlm::core
