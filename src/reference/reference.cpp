/*
 * Checks the console's reference-lookup arguments and forwards them to the core through its
 * console request path. Each entry point validates its input or ids first and answers
 * core::invalid_answer without contacting the core when they fail; valid calls become POST, GET or
 * DELETE requests under /v1/reference/fetch, each with its own timeout, and carry the caller's
 * cancel token. commands() wraps the four as console commands whose bodies read their text
 * arguments and respond with these answers.
 */
#include "reference/reference.h"

#include "base/utf8.h"
#include "core/console_request.h"
#include "core/supervisor.h"

namespace qlm::reference {

bool valid_input(std::string_view input) {
  // Blank means only Unicode white space; the limit counts scalar values, not bytes, so 5000
  // three-byte characters (15000 bytes) still pass.
  if (trim_unicode_ws(input).empty()) return false;
  return count_scalars(input) <= 5000;
}

bool valid_fetch_id(std::string_view id) {
  // Exactly 32 characters, each 0-9 or a-f; upper-case hex is refused, so the id goes into the
  // request path as it is.
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool valid_image_id(std::string_view id) {
  // One to three digits with no leading zero: "7" and "999" pass, while "0", "07" and "1000" fail.
  if (id.empty() || id.size() > 3 || id.front() == '0') return false;
  for (char c : id) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

namespace {
// Base path of every request; status, image and cancel append "/<fetch_id>".
const std::string kFetchPath = "/v1/reference/fetch";
}

platform::IpcAnswer fetch(core::CoreSupervisor& core, const std::string& input, const CancelToken& cancel) {
  if (!valid_input(input)) return core::invalid_answer();
  // Starting a lookup sends the input as a JSON body and allows 10 seconds.
  return core::console_core_request(core, "POST", kFetchPath, nlohmann::ordered_json{{"input", input}},
                                    std::chrono::seconds(10), cancel);
}

platform::IpcAnswer fetch_status(core::CoreSupervisor& core, const std::string& fetch_id, const CancelToken& cancel) {
  if (!valid_fetch_id(fetch_id)) return core::invalid_answer();
  // Polling sends no body and allows 5 seconds.
  return core::console_core_request(core, "GET", kFetchPath + "/" + fetch_id, std::nullopt, std::chrono::seconds(5),
                                    cancel);
}

platform::IpcAnswer fetch_image(core::CoreSupervisor& core, const std::string& fetch_id, const std::string& image_id,
                                const CancelToken& cancel) {
  if (!valid_fetch_id(fetch_id) || !valid_image_id(image_id)) return core::invalid_answer();
  // Images come back as raw bytes rather than JSON, so they go through a separate core call whose
  // result holds either a CoreError or the bytes.
  auto result = core::fetch_reference_image(core, kFetchPath + "/" + fetch_id + "/images/" + image_id, cancel);
  if (auto* err = std::get_if<core::CoreError>(&result)) {
    // A core error is mapped to the failure the console receives.
    return platform::IpcAnswer::failure(core::map_core_error(*err));
  }
  return platform::IpcAnswer::bytes(std::get<std::vector<uint8_t>>(std::move(result)));
}

platform::IpcAnswer fetch_cancel(core::CoreSupervisor& core, const std::string& fetch_id, const CancelToken& cancel) {
  if (!valid_fetch_id(fetch_id)) return core::invalid_answer();
  // Cancelling allows 20 seconds, the longest of the four requests.
  return core::console_core_request(core, "DELETE", kFetchPath + "/" + fetch_id, std::nullopt,
                                    std::chrono::seconds(20), cancel);
}

std::vector<Command> commands(core::CoreSupervisor& core) {
  // Every body captures `core` by reference, so the supervisor must outlive the returned commands.
  const auto row = core::console_core_command;
  return {
      row("reference_fetch", {{"input", Arg::Text}},
          [&core](const Call& c) { c.respond(fetch(core, c.args.text("input"), c.cancel)); }),
      row("reference_fetch_status", {{"fetch_id", Arg::Text}},
          [&core](const Call& c) { c.respond(fetch_status(core, c.args.text("fetch_id"), c.cancel)); }),
      row("reference_fetch_image", {{"fetch_id", Arg::Text}, {"image_id", Arg::Text}},
          [&core](const Call& c) {
            c.respond(fetch_image(core, c.args.text("fetch_id"), c.args.text("image_id"), c.cancel));
          }),
      row("reference_fetch_cancel", {{"fetch_id", Arg::Text}},
          [&core](const Call& c) { c.respond(fetch_cancel(core, c.args.text("fetch_id"), c.cancel)); }),
  };
}

}  // namespace qlm::reference
