// The bodies of the page commands, by name.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "app/caller.h"
#include "platform/platform.h"

namespace qlm {

class App;
class CommandArgs;
struct AppState;

using CommandBody = std::function<platform::IpcAnswer(App&, const Caller&, const CommandArgs&)>;

// The commands whose behaviour is built; the others are not handled.
std::map<std::string, CommandBody> command_bodies();

// The framework's answer when a command needs AppState before it exists.
struct StateMissing {
  std::string text;
};

// AppState as the "state" argument of a command.
AppState& state_arg(App& app, const std::string& command);

}  // namespace qlm
