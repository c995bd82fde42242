#include "auth/sign_in.h"

namespace qlm::auth {

std::vector<Command> commands(SignIn&) {
  // Declared, not built yet.
  return {
      {.name = "shell_view", .runs = Runs::Inline, .grants = {kSignInPageGrant}, .check = Check::SignInPage},
      {.name = "auth_start", .runs = Runs::Inline, .grants = {kSignInPageGrant}, .check = Check::SignInPage},
      {.name = "auth_cancel", .runs = Runs::Inline, .grants = {kSignInPageGrant}, .check = Check::SignInPage},
      {.name = "reauth", .runs = Runs::Task, .grants = {kConsoleGrant}, .check = Check::ConsoleCaller,
       .args = {{"interactive", Arg::OptionalBool}}},
      {.name = "sign_out", .runs = Runs::Task, .grants = {kConsoleGrant}, .check = Check::ConsoleCaller},
  };
}

}  // namespace qlm::auth
