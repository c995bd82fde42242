/*
 * Turns one blocking core request into the console's answer shape: a success carries the core's
 * JSON, a failure carries an error object from map_core_error, and console_core_command stamps the
 * shared row settings on each console command.
 */
#include "core/console_request.h"

#include "core/supervisor.h"

namespace qlm::core {

nlohmann::ordered_json map_core_error(const CoreError& err) {
  // Only a status error whose body has an "error" object with a string "code" passes through
  // unchanged.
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
  // Every other failure, such as a status error without that object, becomes the generic
  // unavailable code.
  return serialize_error_code(ConsoleErrorCode::Unavailable);
}

platform::IpcAnswer invalid_answer() {
  return platform::IpcAnswer::failure(serialize_error_code(ConsoleErrorCode::Invalid));
}

platform::IpcAnswer console_core_request(CoreSupervisor& sup, const std::string& method, const std::string& path,
                                         const std::optional<nlohmann::ordered_json>& body, std::chrono::seconds limit,
                                         const CancelToken& cancel) {
  auto result = core_request(sup, method, path, body, limit, cancel);
  // The result holds either a CoreError or the JSON; the error branch is checked first.
  if (auto* err = std::get_if<CoreError>(&result)) return platform::IpcAnswer::failure(map_core_error(*err));
  return platform::IpcAnswer::success(std::get<nlohmann::ordered_json>(std::move(result)));
}

Command console_core_command(std::string_view name, std::vector<Arg> args, CommandBody body) {
  return Command{.name = name,
                 .runs = Runs::Task,
                 .grants = {kConsoleGrant},
                 .check = Check::ConsoleCaller,
                 .args = std::move(args),
                 .body = std::move(body)};
}

}  // namespace qlm::core
