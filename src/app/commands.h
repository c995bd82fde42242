// Page commands: the permission check of the calling window, then dispatch by
// name to the command bodies.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/caller.h"
#include "app/permissions.h"
#include "platform/platform.h"

namespace qlm {

class App;

// The 29 command names the application registers.
extern const char* const kCommandNames[29];

enum class CommandRun { Inline, Task };

// Reading a command's arguments from the page's JSON object. A missing,
// null-where-required or wrongly typed argument ends the call before the body
// runs, with a text naming the command and the key.
class CommandArgs {
 public:
  CommandArgs(std::string command, const platform::Json& args, bool raw_payload);

  std::string text(const char* key) const;
  bool boolean(const char* key) const;
  int64_t integer(const char* key) const;
  std::optional<bool> optional_boolean(const char* key) const;
  std::optional<std::string> optional_text(const char* key) const;
  // Any JSON value; absent or null gives nothing.
  std::optional<platform::Json> optional_value(const char* key) const;

  struct Error {
    std::string text;
  };

 private:
  const platform::Json* find(const char* key, bool required) const;
  [[noreturn]] void fail(const char* key, const std::string& why) const;

  std::string command_;
  platform::Json args_;
  bool raw_;
};

// The dispatcher: true when the name is one of the application's commands
// that is built, in which case the answer is (or will be) given through
// `respond`.
bool dispatch_command(App& app, const platform::IpcRequest& req, platform::IpcResponder respond);

// The whole page-call path: permission check, framework operations,
// dispatch, and the not-found answer.
platform::IpcDisposition handle_ipc(App& app, const Permissions& permissions, const platform::IpcRequest& req,
                                    platform::IpcResponder respond);

// Texts of the framework's own refusals.
std::string command_not_found(const std::string& command);

}  // namespace qlm
