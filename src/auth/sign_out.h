// Signing out from the tray: whether there is a session to end, and the
// confirmed sign-out itself.
#pragma once

#include "auth/sign_in.h"

namespace qlm::auth {

// Whether the session store is known to hold a session: its cache only, so
// it never waits for the secret store. Before the first read it is false.
bool has_stored_session(SignIn& sign_in);

// Asks for confirmation, then signs out and shows window "main". Blocks while
// the dialog is open: never call it on the main thread.
void tray_sign_out(SignIn& sign_in);

}  // namespace qlm::auth
