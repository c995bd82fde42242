/*
 * Turns a `ShellView` into the JSON the sign-in page receives: the phase's lowercase name first,
 * then only the fields that phase uses.
 */
#include "auth/view.h"

namespace qlm::auth {

const char* phase_name(ShellView::Phase phase) {
  using P = ShellView::Phase;
  switch (phase) {
    case P::Loading: return "loading";
    case P::Offline: return "offline";
    case P::SignedOut: return "signed_out";
    case P::Starting: return "starting";
    case P::Waiting: return "waiting";
    case P::Cancelled: return "cancelled";
    case P::Finishing: return "finishing";
    case P::SignedIn: return "signed_in";
  }
  // Reached only for a value outside the enum; it is shown as loading.
  return "loading";
}

nlohmann::ordered_json shell_view_json(const ShellView& view) {
  nlohmann::ordered_json j;
  j["phase"] = phase_name(view.phase);
  switch (view.phase) {
    case ShellView::Phase::SignedOut:
      // signed_out always carries the key, null when there is no message, whereas cancelled below
      // writes "" for a missing one.
      j["message"] = view.message ? nlohmann::ordered_json(*view.message) : nullptr;
      break;
    case ShellView::Phase::Waiting:
      j["display_code"] = view.display_code;
      j["verification_uri"] = view.verification_uri;
      j["expires_in"] = view.expires_in;
      break;
    case ShellView::Phase::Cancelled:
      j["message"] = view.message.value_or("");
      break;
    default:
      break;
  }
  return j;
}

}  // namespace qlm::auth
