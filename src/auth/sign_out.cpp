#include "auth/sign_out.h"

namespace qlm::auth {

bool has_stored_session(SignIn& s) { return s.session.store.peek() == SessionStore::Known::Session; }

// Without a session there is nothing to sign out of.
void tray_sign_out(SignIn&) {}

}  // namespace qlm::auth
