/*
 * Routes each page call in a fixed order: the permission table, then the framework passthrough,
 * then the command's row. For the row, declared arguments are read, the caller is checked, and the
 * body runs inline or on the task pool. The constructor indexes rows_ by name with pointers into
 * it, and no shown method changes rows_ afterwards. Each path through handle answers the page:
 * responders are wrapped so that only the first answer is delivered, and run turns any exception
 * into a failure.
 */
#include "app/dispatcher.h"

#include <atomic>
#include <exception>
#include <memory>

#include "app/app.h"
#include "app/subsystems.h"
#include "auth/sign_in.h"
#include "base/log.h"
#include "base/thread.h"
#include "console/callers.h"

namespace qlm {

std::string command_not_found(const std::string& command) { return "command " + command + " not found"; }

namespace {

// The answer of a failed caller check.
platform::Json refusal_of(const Command& row) {
  // A row's own refusal text wins. Otherwise, console-caller checks answer with the console's
  // Forbidden code, and any other check answers with plain "forbidden".
  if (row.refusal) return *row.refusal;
  switch (row.check) {
    case Check::ConsoleCaller:
    case Check::ConsoleCallerOrSignInPage:
      return serialize_error_code(ConsoleErrorCode::Forbidden);
    default:
      return "forbidden";
  }
}

// Reads every declared argument, so a bad one ends the call before the
// caller check and the body.
void read_declared(const Command& row, const CommandArgs& args) {
  // The values are read only for their throw: a missing or mistyped argument raises
  // CommandArgs::Error, and dispatch answers with its text.
  for (const Arg& a : row.args) {
    switch (a.type) {
      case Arg::Text:
        args.text(a.key);
        break;
      case Arg::Bool:
        args.boolean(a.key);
        break;
      case Arg::Integer:
        args.integer(a.key);
        break;
      case Arg::OptionalText:
        args.optional_text(a.key);
        break;
      case Arg::OptionalBool:
        args.optional_boolean(a.key);
        break;
      case Arg::OptionalValue:
        args.optional_value(a.key);
        break;
    }
  }
}

// Only the first answer reaches the page.
platform::IpcResponder once(platform::IpcResponder respond) {
  // The flag is shared by every copy of the wrapper, and exchange makes the first caller win even
  // across threads, so a body that answers and then throws still reaches the page once.
  auto used = std::make_shared<std::atomic<bool>>(false);
  return [used, respond = std::move(respond)](platform::IpcAnswer a) {
    if (!used->exchange(true)) respond(std::move(a));
  };
}

}  // namespace

Dispatcher::Dispatcher(std::vector<Command> rows, const console::ConsoleConfig& console, ThreadPool& tasks,
                       CancelSource& cancel, CancelSource& console_cancel)
    : rows_(std::move(rows)),
      permissions_(rows_, console.console_origin, auth::kPermissionOnlyNames),
      console_(console),
      tasks_(tasks),
      cancel_(cancel),
      console_cancel_(console_cancel) {
  for (const Command& row : rows_) {
    // emplace refuses an existing key, which is how a duplicate name is detected.
    if (!by_name_.emplace(std::string(row.name), &row).second) fatal("command declared twice: " + std::string(row.name));
    if (row.runs != Runs::Framework && !row.body) fatal("command without a body: " + std::string(row.name));
  }
}

const Command* Dispatcher::find(std::string_view name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second;
}

platform::IpcDisposition Dispatcher::handle(const platform::IpcRequest& req, platform::IpcResponder respond) const {
  if (!permissions_.allows(req.window_label, req.url, req.command)) {
    respond(platform::IpcAnswer::failure(Permissions::refusal(req.command)));
    return platform::IpcDisposition::Answered;
  }
  // The platform performs framework operations itself, so nothing is answered here.
  if (const Command* row = find(req.command); row && row->runs == Runs::Framework)
    return platform::IpcDisposition::RunFrameworkOp;
  if (!dispatch(req, respond)) respond(platform::IpcAnswer::failure(command_not_found(req.command)));
  return platform::IpcDisposition::Answered;
}

bool Dispatcher::dispatch(const platform::IpcRequest& req, platform::IpcResponder respond) const {
  const Command* row = find(req.command);
  if (!row || row->runs == Runs::Framework) return false;
  // Wrapped before the Call is built, so the body, the catch handlers and the failed-submit answer
  // all share one guard.
  respond = once(std::move(respond));
  Call call{Caller{req.window_label, req.url}, CommandArgs(req.command, req.args, req.raw_payload), CancelToken(),
            respond};
  try {
    read_declared(*row, call.args);
  } catch (const CommandArgs::Error& e) {
    respond(platform::IpcAnswer::failure(e.text));
    return true;
  }
  if (!console::passes(row->check, console_, call.caller)) {
    respond(platform::IpcAnswer::failure(refusal_of(*row)));
    return true;
  }
  if (row->runs == Runs::Inline) {
    run(*row, std::move(call));
    return true;
  }
  // Window "main" is the signed-in user's: its tasks end at sign-out.
  // Window "local" belongs to this computer, whoever is signed in.
  call.cancel = (call.caller.window_label == kConsoleGrant.window ? console_cancel_ : cancel_).token();
  // Nobody waits for the task; several of the same command may run at once.
  auto boxed = std::make_shared<Call>(std::move(call));
  // If the pool refuses the task, the body never runs, so the page is answered here instead.
  if (!tasks_.submit([this, row, boxed] { run(*row, std::move(*boxed)); }))
    respond(platform::IpcAnswer::failure("command " + req.command + " could not be started"));
  return true;
}

void Dispatcher::run(const Command& row, Call call) const {
  try {
    row.body(call);
  } catch (const CommandArgs::Error& e) {
    call.respond(platform::IpcAnswer::failure(e.text));
  } catch (...) {
    // Whatever it threw, the page gets its answer.
    log_line("[shell] 命令 " + std::string(row.name) + " 出错：" + current_exception_text());
    call.respond(platform::IpcAnswer::failure("command " + std::string(row.name) + " failed"));
  }
}

platform::IpcDisposition handle_ipc(App& app, const platform::IpcRequest& req, platform::IpcResponder respond) {
  // A call that arrives before setup has built the subsystems gets the framework's text naming the
  // command.
  if (!app.subsystems) {
    respond(platform::IpcAnswer::failure("state not managed for command `" + req.command +
                                         "`: the application is still starting"));
    return platform::IpcDisposition::Answered;
  }
  return app.subsystems->dispatcher.handle(req, std::move(respond));
}

}  // namespace qlm
