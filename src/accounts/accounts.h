// The console's platform-account logins on this computer's core: start one,
// poll it, cancel it. Blocking bodies; the registry runs them on the blocking
// pool.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/caller.h"
#include "platform/platform.h"

namespace qlm {

class App;

namespace accounts {

// The id in lower case when it has the form 8-4-4-4-12 hex digits (either
// case); nullopt otherwise.
std::optional<std::string> normalize_account_id(std::string_view id);

}  // namespace accounts

// `rebind` omitted or null means false.
platform::IpcAnswer account_login(App& app, const Caller& caller, const std::string& account_id,
                                  std::optional<bool> rebind);
platform::IpcAnswer account_login_status(App& app, const Caller& caller, const std::string& account_id);
platform::IpcAnswer account_login_cancel(App& app, const Caller& caller, const std::string& account_id);

}  // namespace qlm
