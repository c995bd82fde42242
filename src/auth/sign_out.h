// Signing out: confirmed by the user first, then the session ends at the
// service and here, with the console's cookies, and optionally this
// computer's pairing with the core.
#pragma once

#include <cstdint>

#include "auth/sign_in.h"

namespace qlm::auth {

// Whether the session store is known to hold a session: its cache only, so
// it never waits for the secret store. Before the first read it is false.
bool has_stored_session(SignIn& sign_in);

// The user's answer to the sign-out question.
enum class SignOutChoice : uint8_t {
  Keep = 0,        // sign out, keep this computer connected
  Disconnect = 1,  // sign out and disconnect this computer from the core
  Cancelled = 2,   // "取消", or the dialog could not be shown or answered
};

// Asks in a modal dialog and waits for the answer. Never on the main thread.
SignOutChoice confirm_sign_out(SignIn& sign_in);

// Ends the session: revoked at the service (best effort), forgotten here,
// the console's cookies cleared, optionally the core unpaired, and the
// sign-in page shown. A device sign-in still running is cancelled and the
// pending route dropped, so nothing of this user reaches the next session.
// Reports nothing. Off the main thread.
void perform_sign_out(SignIn& sign_in, bool disconnect);

// The tray's item: asks, then signs out and shows window "main". Blocks while
// the dialog is open: never call it on the main thread.
void tray_sign_out(SignIn& sign_in);

}  // namespace qlm::auth
