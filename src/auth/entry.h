// Into the console: the stored session becomes a web session of the console
// in window "main" (a cookie, or an entry ticket), at the pending route; and
// back into it when the console's own login page shows or the page asks.
#pragma once

#include <optional>
#include <string>

#include "auth/tokens.h"

namespace qlm::auth {

struct SignIn;

enum class EntryOutcome {
  // The console, or the sign-in page with what stands in the way.
  Done,
  // The service or window "main" could not be reached; the route waits.
  Unavailable,
  // The keyring cannot tell yet whether a session is stored (for at most
  // kKeyringWait); nothing shown.
  StoreUnavailable,
};

// Signs window "main" into the console. Off the main thread only.
EntryOutcome enter_console_outcome(SignIn& s);
// The same; false unless it came to Done.
bool enter_console(SignIn& s);

// The keyring may answer differently now (the platform's watch): what it
// still owes is written, and a session it could not give before is read
// and, while the sign-in page stands in for it, entered. Returns at once.
void on_keyring_changed(SignIn& s);

// Deletes every cookie the store holds for the console. Off the main thread.
void clear_console_cookies(SignIn& s);

// The console page asks for the sign-in again: remembers the console page it
// showed, shows the sign-in page and starts (or reopens) a device sign-in.
void reauth_interactive(SignIn& s);
// A fresh cookie without changing the view: nothing on success, else
// "too_frequent" (within 10 s of an automatic attempt), "signed_out",
// "unavailable" or the service's message.
std::optional<std::string> reauth_silent(SignIn& s);

// The console shows its own login page: enters it again, at most once in
// 120 s, falling back to the local window when the service is unreachable.
void auto_relogin(SignIn& s);
// auto_relogin on a thread of its own; returns at once.
void spawn_auto_relogin(SignIn& s);

}  // namespace qlm::auth
