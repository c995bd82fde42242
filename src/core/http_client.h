// The client of the core's HTTP interface: the bearer token on every request,
// and the answer turned into JSON or a CoreError.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/cancel.h"

namespace qlm::core {

class CoreSupervisor;

struct CoreError {
  enum class Kind { Unavailable, BadResponse, Status, TooLarge };
  Kind kind = Kind::Unavailable;
  uint16_t code = 0;     // Status
  nlohmann::ordered_json body;   // Status: the answer's JSON or null
  uint64_t max = 0;      // TooLarge

  static CoreError unavailable() { return {Kind::Unavailable, 0, nullptr, 0}; }
  static CoreError bad_response() { return {Kind::BadResponse, 0, nullptr, 0}; }
  static CoreError status(uint16_t code, nlohmann::ordered_json body) { return {Kind::Status, code, std::move(body), 0}; }
  static CoreError too_large(uint64_t max) { return {Kind::TooLarge, 0, nullptr, max}; }
};

// {"kind":"unavailable"}, {"kind":"bad_response"},
// {"body":…,"code":…,"kind":"status"}, {"kind":"too_large","max":…}
nlohmann::ordered_json core_error_json(const CoreError& err);

template <typename T>
using CoreResult = std::variant<T, CoreError>;

// Largest answer body read as text: 10 MiB.
inline constexpr uint64_t kMaxAnswerBytes = 10485760;
// Largest reference image: 25 MiB.
inline constexpr uint64_t kMaxImageBytes = 26214400;

// Sends one request to the ready core and waits at most `limit` for the whole
// exchange, or until `cancel` (then Unavailable). Blocking: never call it on
// the main thread. A method that is not an HTTP token gives BadResponse
// without sending anything.
CoreResult<nlohmann::ordered_json> core_request(CoreSupervisor& sup, const std::string& method, const std::string& path,
                                                const std::optional<nlohmann::ordered_json>& body,
                                                std::chrono::milliseconds limit, const CancelToken& cancel = {});

// GET of a reference image: the raw bytes, at most kMaxImageBytes, within the supervisor's image_fetch_limit.
CoreResult<std::vector<uint8_t>> fetch_reference_image(CoreSupervisor& sup, const std::string& path,
                                                       const CancelToken& cancel = {});

}  // namespace qlm::core
