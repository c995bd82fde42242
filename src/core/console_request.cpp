#include "core/console_request.h"

#include "app/app_state.h"
#include "app/caller.h"
#include "core/supervisor.h"

namespace qlm::core {

nlohmann::ordered_json map_core_error(const CoreError& err) {
  if (err.kind == CoreError::Kind::Status && err.body.is_object()) {
    auto e = err.body.find("error");
    if (e != err.body.end() && e->is_object()) {
      auto code = e->find("code");
      if (code != e->end() && code->is_string()) return *e;
    }
  }
  if (err.kind == CoreError::Kind::TooLarge) {
    return nlohmann::ordered_json{{"code", "too_large"}, {"message", "这张图太大了，没有读进来"}};
  }
  return serialize_error_code(ConsoleErrorCode::Unavailable);
}

std::optional<platform::IpcAnswer> require_console_caller(App& app, const Caller& caller) {
  if (is_console_caller(app, caller)) return std::nullopt;
  return platform::IpcAnswer::failure(serialize_error_code(ConsoleErrorCode::Forbidden));
}

platform::IpcAnswer invalid_answer() {
  return platform::IpcAnswer::failure(serialize_error_code(ConsoleErrorCode::Invalid));
}

platform::IpcAnswer console_core_request(App& app, const std::string& method, const std::string& path,
                                         const std::optional<nlohmann::ordered_json>& body, std::chrono::seconds limit) {
  auto sup = app_state(app).core;
  auto result = core_request(*sup, method, path, body, limit);
  if (auto* err = std::get_if<CoreError>(&result)) return platform::IpcAnswer::failure(map_core_error(*err));
  return platform::IpcAnswer::success(std::get<nlohmann::ordered_json>(std::move(result)));
}

}  // namespace qlm::core
