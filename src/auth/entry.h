// The first step of entering the console, until the console entry itself is
// built: with no stored session window "main" shows the sign-in page; with
// one, the session is checked by obtaining an access token and the view
// stays "finishing". The console entry replaces `enter_console`, and the
// console monitor's first cycle replaces `spawn_startup_entry`.
#pragma once

#include "base/cancel.h"

namespace qlm::auth {

struct SignIn;

// False only when the session store or the service could not be reached.
bool enter_console(SignIn& s);

// Runs `hooks.enter_console` until it answers true, pausing 3, 6, 12, 24
// and then 30 s between tries; `cancel` ends the pauses (quit).
void run_startup_entry(SignIn& s, const CancelToken& cancel);

}  // namespace qlm::auth
