/*
 * Gives console error codes their names and reads page-command arguments. Every getter goes
 * through find, which rejects raw payloads and treats a null value as absent. Every rejection goes
 * through fail, which throws CommandArgs::Error naming the key and the command. Required getters
 * then check the JSON type; optional getters return nothing when the key is missing.
 */
#include "commands/commands.h"

#include <cstdint>

namespace qlm {

nlohmann::json serialize_error_code(ConsoleErrorCode code) {
  // Indexed by the enum's value, so this list must follow the order in which ConsoleErrorCode is
  // declared.
  static const char* names[] = {"forbidden", "invalid", "rate_limited", "signed_out", "unavailable"};
  return nlohmann::json{{"code", names[static_cast<int>(code)]}};
}

CommandArgs::CommandArgs(std::string command, platform::Json args, bool raw_payload)
    : command_(std::move(command)), args_(std::move(args)), raw_(raw_payload) {}

void CommandArgs::fail(const char* key, const std::string& why) const {
  throw Error{"invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + why};
}

const platform::Json* CommandArgs::find(const char* key, bool required) const {
  // Fails for optional keys too, because a raw payload has no keys.
  if (raw_) fail(key, "the payload is raw bytes, not a JSON object");
  // When the arguments are not an object, optional keys read as absent and required keys fail.
  if (!args_.is_object()) {
    if (required) fail(key, "command arguments must be a JSON object");
    return nullptr;
  }
  auto it = args_.find(key);
  if (it == args_.end() || it->is_null()) {
    if (required) fail(key, "missing required key");
    return nullptr;
  }
  return &*it;
}

std::string CommandArgs::text(const char* key) const {
  const auto* v = find(key, true);
  if (!v->is_string()) fail(key, "expected a string");
  return v->get<std::string>();
}

bool CommandArgs::boolean(const char* key) const {
  const auto* v = find(key, true);
  if (!v->is_boolean()) fail(key, "expected a boolean");
  return v->get<bool>();
}

int64_t CommandArgs::integer(const char* key) const {
  const auto* v = find(key, true);
  // True for signed and unsigned integers but not for floats, so 1.0 is rejected. An unsigned 2^63
  // is rejected by the range test below.
  if (v->is_number_integer()) {
    // An unsigned value above the signed range does not fit.
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      fail(key, "integer out of range");
    return v->get<int64_t>();
  }
  // fail never returns, so no value is needed after it.
  fail(key, "expected an integer");
}

std::optional<bool> CommandArgs::optional_boolean(const char* key) const {
  const auto* v = find(key, false);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) fail(key, "expected a boolean");
  return v->get<bool>();
}

std::optional<std::string> CommandArgs::optional_text(const char* key) const {
  const auto* v = find(key, false);
  if (!v) return std::nullopt;
  if (!v->is_string()) fail(key, "expected a string");
  return v->get<std::string>();
}

std::optional<platform::Json> CommandArgs::optional_value(const char* key) const {
  const auto* v = find(key, false);
  if (!v) return std::nullopt;
  return *v;
}

}  // namespace qlm
