// The sign-in view: what the sign-in page (shell.html) shows, decided on the
// native side and sent to the page as "shell://view".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qlm::auth {

struct ShellView {
  enum class Phase { Loading, Offline, SignedOut, Starting, Waiting, Cancelled, Finishing, SignedIn };
  Phase phase = Phase::Loading;
  // signed_out (optional) and cancelled.
  std::optional<std::string> message;
  // waiting.
  std::string display_code;
  std::string verification_uri;
  uint64_t expires_in = 0;

  static ShellView loading() { return {}; }
  static ShellView offline() { return of(Phase::Offline); }
  static ShellView signed_out(std::optional<std::string> message = std::nullopt) {
    ShellView v = of(Phase::SignedOut);
    v.message = std::move(message);
    return v;
  }
  static ShellView starting() { return of(Phase::Starting); }
  static ShellView waiting(std::string code, std::string uri, uint64_t expires_in) {
    ShellView v = of(Phase::Waiting);
    v.display_code = std::move(code);
    v.verification_uri = std::move(uri);
    v.expires_in = expires_in;
    return v;
  }
  static ShellView cancelled(std::string message) {
    ShellView v = of(Phase::Cancelled);
    v.message = std::move(message);
    return v;
  }
  static ShellView finishing() { return of(Phase::Finishing); }
  static ShellView signed_in() { return of(Phase::SignedIn); }
  static ShellView of(Phase phase) {
    ShellView v;
    v.phase = phase;
    return v;
  }

  bool operator==(const ShellView&) const = default;
};

const char* phase_name(ShellView::Phase phase);

// {"phase":…} followed by the phase's fields in order: signed_out always
// carries "message" (null when none); waiting "display_code",
// "verification_uri", "expires_in"; cancelled "message".
nlohmann::ordered_json shell_view_json(const ShellView& view);

}  // namespace qlm::auth
