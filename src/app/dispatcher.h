// The command dispatcher: the permission check, then the command's row
// (arguments, caller check, body, inline or as a task).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/permissions.h"
#include "base/cancel.h"
#include "base/thread_pool.h"
#include "commands/commands.h"
#include "console/origin.h"
#include "platform/platform.h"

namespace qlm {

class App;

class Dispatcher {
 public:
  // Names must be unique and every row but a Framework one must have a
  // body; else the process ends (a programming error). A task's token comes from `console_cancel` when window "main"
  // called it, else from `cancel`; `console_cancel` must be within `cancel`.
  Dispatcher(std::vector<Command> rows, const console::ConsoleConfig& console, ThreadPool& tasks,
             CancelSource& cancel, CancelSource& console_cancel);

  const std::vector<Command>& rows() const { return rows_; }
  const Permissions& permissions() const { return permissions_; }
  // The row of exactly this name.
  const Command* find(std::string_view name) const;

  // The whole page-call path: permission check, framework operations, then
  // dispatch; a call left unhandled gets the not-found answer.
  platform::IpcDisposition handle(const platform::IpcRequest& req, platform::IpcResponder respond) const;

  // What follows the permission check. False (nothing answered) when no row
  // of that name has a body (none, or a Framework row); otherwise the arguments are read, the caller
  // checked and the body run (inline, or queued on the task pool) and the
  // answer given through `respond`.
  bool dispatch(const platform::IpcRequest& req, platform::IpcResponder respond) const;

 private:
  void run(const Command& row, Call call) const;

  std::vector<Command> rows_;
  std::map<std::string, const Command*, std::less<>> by_name_;
  Permissions permissions_;
  const console::ConsoleConfig& console_;
  ThreadPool& tasks_;
  CancelSource& cancel_;
  CancelSource& console_cancel_;
};

// The framework's answer for a command that is not there.
std::string command_not_found(const std::string& command);

// The platform's page-call handler: the dispatcher of the built subsystems,
// or, before setup has built them, the framework's error.
platform::IpcDisposition handle_ipc(App& app, const platform::IpcRequest& req, platform::IpcResponder respond);

}  // namespace qlm
