/*
 * Carries a page call from the permission check to its body. handle_ipc refuses calls the window
 * may not make and handles the opener's URL-opening call itself. Other plugin calls go back to the
 * framework, and the rest are dispatched by name. The dispatch table, built once on first use,
 * pairs each of the 29 names with where it runs (inline or as a task) and with its body, if one is
 * built. CommandArgs throws on bad arguments, and run_body turns that, like a missing AppState,
 * into a failure answer.
 */
#include "app/commands.h"

#include <cstring>
#include <functional>

#include "app/app.h"
#include "app/app_state.h"
#include "app/command_bodies.h"

namespace qlm {

const char* const kCommandNames[29] = {
    "account_login",      "account_login_cancel",   "account_login_status",  "auth_cancel",
    "auth_start",         "check_update",           "connectivity",          "core_call",
    "core_state",         "desktop_info",           "install_update",        "notify",
    "open_external",      "open_local",             "pending_update",        "reauth",
    "reference_fetch",    "reference_fetch_cancel", "reference_fetch_image", "reference_fetch_status",
    "retry_connect",      "reveal_file",            "set_autostart",         "set_badge",
    "set_update_channel", "shell_info",             "shell_view",            "sign_out",
    "take_pending_route",
};

std::string command_not_found(const std::string& command) { return "command " + command + " not found"; }

// ---- arguments ----

CommandArgs::CommandArgs(std::string command, const platform::Json& args, bool raw_payload)
    : command_(std::move(command)), args_(args), raw_(raw_payload) {}

void CommandArgs::fail(const char* key, const std::string& why) const {
  throw Error{"invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + why};
}

const platform::Json* CommandArgs::find(const char* key, bool required) const {
  // A raw byte payload fails for every key, optional ones included, since there is no JSON object
  // to read.
  if (raw_) fail(key, "the payload is raw bytes, not a JSON object");
  if (!args_.is_object()) {
    if (required) fail(key, "command arguments must be a JSON object");
    return nullptr;
  }
  auto it = args_.find(key);
  // An explicit null counts as absent, so {"rebind": null} reads as nullopt for an optional key
  // and fails for a required one.
  if (it == args_.end() || it->is_null()) {
    if (required) fail(key, "missing required key");
    return nullptr;
  }
  return &*it;
}

std::string CommandArgs::text(const char* key) const {
  const auto* v = find(key, true);
  if (!v->is_string()) fail(key, "expected a string");
  return v->get<std::string>();
}

bool CommandArgs::boolean(const char* key) const {
  const auto* v = find(key, true);
  if (!v->is_boolean()) fail(key, "expected a boolean");
  return v->get<bool>();
}

int64_t CommandArgs::integer(const char* key) const {
  const auto* v = find(key, true);
  if (v->is_number_integer()) {
    // An unsigned value above the signed range does not fit.
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      fail(key, "integer out of range");
    return v->get<int64_t>();
  }
  fail(key, "expected an integer");
}

std::optional<bool> CommandArgs::optional_boolean(const char* key) const {
  const auto* v = find(key, false);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) fail(key, "expected a boolean");
  return v->get<bool>();
}

std::optional<std::string> CommandArgs::optional_text(const char* key) const {
  const auto* v = find(key, false);
  if (!v) return std::nullopt;
  if (!v->is_string()) fail(key, "expected a string");
  return v->get<std::string>();
}

std::optional<platform::Json> CommandArgs::optional_value(const char* key) const {
  const auto* v = find(key, false);
  if (!v) return std::nullopt;
  return *v;
}

// ---- dispatch ----

namespace {

struct CommandEntry {
  const char* name;
  CommandRun run;
  CommandBody body;  // empty while the command's behaviour is not built
};

const std::vector<CommandEntry>& command_table() {
  // A function-local static, so the table is built once on the first lookup and later calls share
  // it; entries handed out point into it for the life of the process.
  static const std::vector<CommandEntry> table = [] {
    std::vector<CommandEntry> t;
    auto bodies = command_bodies();
    const std::vector<std::string> tasks = {
        "account_login",     "account_login_cancel",   "account_login_status",  "check_update",
        "core_call",         "install_update",         "open_local",            "reauth",
        "reference_fetch",   "reference_fetch_cancel", "reference_fetch_image", "reference_fetch_status",
        "sign_out"};
    for (const char* name : kCommandNames) {
      // Commands in this list run as tasks through the spawn in dispatch_command; every other name
      // runs inline on the calling thread.
      CommandRun run = std::find(tasks.begin(), tasks.end(), name) != tasks.end() ? CommandRun::Task : CommandRun::Inline;
      auto it = bodies.find(name);
      // A name without a body is still listed with an empty one, which dispatch_command treats as
      // not found.
      t.push_back(CommandEntry{name, run, it == bodies.end() ? CommandBody{} : it->second});
    }
    return t;
  }();
  return table;
}

const CommandEntry* lookup(const std::string& name) {
  // Names are 6 to 22 bytes long: anything else is not a command.
  if (name.size() < 6 || name.size() > 22) return nullptr;
  for (const auto& entry : command_table()) {
    if (std::strlen(entry.name) == name.size() && std::memcmp(entry.name, name.data(), name.size()) == 0)
      return &entry;
  }
  return nullptr;
}

void run_body(App& app, const CommandEntry& entry, const platform::IpcRequest& req,
              const platform::IpcResponder& respond) {
  Caller caller{req.window_label, req.url};
  try {
    CommandArgs args(req.command, req.args, req.raw_payload);
    // The answer is whatever the body returns; an argument or missing-state error thrown anywhere
    // inside the body becomes a failure answer instead.
    respond(entry.body(app, caller, args));
  } catch (const CommandArgs::Error& e) {
    respond(platform::IpcAnswer::failure(e.text));
  } catch (const StateMissing& e) {
    respond(platform::IpcAnswer::failure(e.text));
  }
}

}  // namespace

bool dispatch_command(App& app, const platform::IpcRequest& req, platform::IpcResponder respond) {
  const CommandEntry* entry = lookup(req.command);
  if (!entry || !entry->body) return false;
  if (entry->run == CommandRun::Inline) {
    run_body(app, *entry, req, respond);
  } else {
    // The task's blocking steps (core and cloud requests) run on the blocking
    // pool; nobody waits for it here.
    if (!app.blocking().spawn([&app, entry, req, respond] { run_body(app, *entry, req, respond); }))
      respond(platform::IpcAnswer::failure("command " + req.command + " could not be started"));
  }
  return true;
}

platform::IpcDisposition handle_ipc(App& app, const Permissions& permissions, const platform::IpcRequest& req,
                                    platform::IpcResponder respond) {
  auto allowed = permissions.check(req.window_label, req.url, req.command);
  // An empty list means no permission entry for the calling window and URL allows this command.
  if (allowed.empty()) {
    respond(platform::IpcAnswer::failure(Permissions::refusal(req.command)));
    return platform::IpcDisposition::Answered;
  }
  if (req.command.rfind("plugin:", 0) == 0) {
    if (req.command == "plugin:opener|open_url") {
      // A missing or non-string url argument becomes an empty string, which then goes through the
      // scope check.
      std::string url = req.args.is_object() && req.args.contains("url") && req.args["url"].is_string()
                            ? req.args["url"].get<std::string>()
                            : std::string();
      bool in_scope = false;
      // Only entries with a scope are consulted, and one in-scope match among the allowing entries
      // is enough.
      for (const auto* entry : allowed) {
        if (entry->scope && url_in_maker_scope(url, permissions.maker_domain(), &url)) in_scope = true;
      }
      if (!in_scope) {
        respond(platform::IpcAnswer::failure("url " + url + " is not allowed by the opener's scope"));
        return platform::IpcDisposition::Answered;
      }
      if (app.platform().open_url(url))
        respond(platform::IpcAnswer::success(nullptr));
      else
        respond(platform::IpcAnswer::failure("failed to open " + url));
      return platform::IpcDisposition::Answered;
    }
    return platform::IpcDisposition::RunFrameworkOp;
  }
  // Unknown names and commands without a body get the same not-found text.
  if (!dispatch_command(app, req, respond)) respond(platform::IpcAnswer::failure(command_not_found(req.command)));
  return platform::IpcDisposition::Answered;
}

}  // namespace qlm
