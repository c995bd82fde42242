/*
 * Asks the local core for a pairing code. It waits a bounded time for the core's endpoint, checks
 * through the core's status that it awaits pairing, then starts pairing and returns the code the
 * core gives. Any failed, malformed or unexpected answer yields nothing.
 */
#include "auth/pairing.h"

#include <thread>

#include "core/http_client.h"
#include "core/supervisor.h"

namespace qlm::auth {

std::optional<std::string> core_pairing_code(core::CoreSupervisor& core, bool renew, const PairingWaits& waits) {
  // With the defaults this is at most 20 pauses of 500 ms; give_up is checked before each pause,
  // and the status request follows even when no endpoint appeared.
  for (int i = 0; i < waits.attempts && !core::core_endpoint(core); ++i) {
    if (waits.give_up && waits.give_up()) return std::nullopt;
    std::this_thread::sleep_for(waits.pause);
  }
  auto status = core::core_request(core, "GET", "/v1/status", std::nullopt, std::chrono::seconds(4));
  const auto* answer = std::get_if<nlohmann::ordered_json>(&status);
  if (!answer || !answer->is_object()) return std::nullopt;
  auto state = answer->find("state");
  if (state == answer->end() || !state->is_string()) return std::nullopt;
  const std::string& s = state->get_ref<const std::string&>();
  if (s != "pairing" && s != "revoked" && s != "unpaired") return std::nullopt;
  nlohmann::ordered_json body = {{"renew", renew}};
  auto started = core::core_request(core, "POST", "/v1/pair/start", body, std::chrono::seconds(15));
  const auto* pair = std::get_if<nlohmann::ordered_json>(&started);
  if (!pair || !pair->is_object()) return std::nullopt;
  auto code = pair->find("user_code");
  if (code == pair->end() || !code->is_string()) return std::nullopt;
  return code->get<std::string>();
}

}  // namespace qlm::auth
