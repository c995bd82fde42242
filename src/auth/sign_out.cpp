#include "auth/sign_out.h"

namespace qlm::auth {

// No session is stored until signing in stores one.
bool has_stored_session(SignIn&) { return false; }

// Without a session there is nothing to sign out of.
void tray_sign_out(SignIn&) {}

}  // namespace qlm::auth
