// Signing this computer in: the sign-in page's view and the commands of the
// sign-in page and of signing out. The flow itself comes with the sign-in
// service client.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "base/locked.h"
#include "platform/commands.h"

namespace qlm::auth {

// The sign-in view shown by the sign-in page (shell.html), as sent to it: an
// object whose "phase" names the state.
using ShellView = nlohmann::json;

struct SignIn {
  Locked<ShellView> view{ShellView{{"phase", "loading"}}};
};

// Names with a permission of their own but no command and no grant.
inline constexpr const char* kPermissionOnlyNames[] = {"sign_out_cancel", "sign_out_confirm"};

std::vector<Command> commands(SignIn& sign_in);

}  // namespace qlm::auth
