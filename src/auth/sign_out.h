// Signing out: confirmed by the user first, then the session ends at the
// service and here, with the console's cookies, and optionally this
// computer's pairing with the core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "auth/sign_in.h"

namespace qlm::auth {

// Whether the session store is known to hold a session: its cache only, so
// it never waits for the secret store. Before the first read it is false.
bool has_stored_session(SignIn& sign_in);

// The user's answer to the sign-out question.
enum class SignOutChoice : uint8_t {
  Keep = 0,        // sign out, keep this computer connected
  Disconnect = 1,  // sign out and disconnect this computer from the core
  Cancelled = 2,   // "取消", or the dialog closed
  // The dialog could not be shown, the application quit before an answer,
  // or the sign-out could not start.
  Unanswered = 3,
};

// At most this many callers wait for one sign-out; a page calling it over
// and over gets refused beyond that rather than held without limit.
inline constexpr size_t kSignOutWaiters = 64;

// Asks in a modal dialog and returns at once: `done` gets the answer once,
// on the main thread (at once when the loop has ended).
void confirm_sign_out(SignIn& sign_in, std::function<void(SignOutChoice)> done);

// Ends the session: revoked at the service (best effort), forgotten here,
// the console's cookies cleared, optionally the core unpaired, and the
// sign-in page shown. A device sign-in still running is cancelled and the
// pending route dropped, so nothing of this user reaches the next session.
// Reports nothing. Off the main thread.
void perform_sign_out(SignIn& sign_in, bool disconnect);

// Asks, and signs out when the user agrees (on a "sign-out" thread); returns
// at once, and nobody waits for the user. While a sign-out is under way,
// from its question to its end, a further call joins it: no second dialog,
// and `done` gets the same choice, after the steps when it signed out. False
// (`done` dropped) when kSignOutWaiters callers wait already. Any thread.
bool sign_out(SignIn& sign_in, std::function<void(SignOutChoice)> done);

// The tray's item: signs out as above, then shows window "main".
void tray_sign_out(SignIn& sign_in);

}  // namespace qlm::auth
