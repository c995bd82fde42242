// Page commands as a feature declares them: one row per command, holding its
// name, how it runs, which windows' grants include it, the caller check the
// dispatcher applies before the body, its arguments and its body. The
// permission table and the dispatcher (src/app) are derived from the rows,
// so a command's whole policy stands in its row.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "platform/platform.h"

namespace qlm {

// Who called: the calling webview's window label and its URL, read natively
// at the moment of the call.
struct Caller {
  std::string window_label;
  std::optional<std::string> url;
};

enum class Runs {
  // On the main thread, answered before the dispatcher returns: short work.
  Inline,
  // On the task pool; may wait on the network or the user. Its body gets a
  // cancellation token that quit cancels, and sign-out too when window
  // "main" called it.
  Task,
  // A framework operation the platform performs itself (listening for
  // events, dragging the window).
  Framework,
};

// Which kind of page of a window a grant covers.
enum class Pages {
  Own,            // the application's own pages (private scheme)
  OwnAndConsole,  // those and pages of the console origin
};

struct Grant {
  std::string_view window;
  Pages pages;
};

// Window "local" on its own pages (the local control panel).
inline constexpr Grant kLocalWindowGrant{"local", Pages::Own};
// Window "main" on its own pages and on the console.
inline constexpr Grant kConsoleGrant{"main", Pages::OwnAndConsole};
// Window "main" on its own pages (the sign-in page).
inline constexpr Grant kSignInPageGrant{"main", Pages::Own};

// The caller check the dispatcher applies after reading the arguments and
// before the body. Each refuses with its own answer (Command::refusal can
// replace it).
enum class Check {
  None,
  // Window "main" showing the console: else {"code":"forbidden"}.
  ConsoleCaller,
  // Window "main" showing one of the application's own pages: else the text
  // "forbidden".
  SignInPage,
  // Window "local": else the row's refusal.
  LocalWindow,
  // Window "local", or the sign-in page check: else "forbidden".
  LocalWindowOrSignInPage,
  // The console caller, or the sign-in page check: else {"code":"forbidden"}.
  ConsoleCallerOrSignInPage,
};

// The error of the commands meant for the console page.
enum class ConsoleErrorCode { Forbidden, Invalid, RateLimited, SignedOut, Unavailable };
// {"code": name}
nlohmann::json serialize_error_code(ConsoleErrorCode code);

// Reading a command's arguments from the page's JSON object. A missing,
// null-where-required or wrongly typed argument throws Error with a text
// naming the command and the key.
class CommandArgs {
 public:
  CommandArgs(std::string command, platform::Json args, bool raw_payload);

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

// A declared argument; all are read before the caller check and the body.
struct Arg {
  enum Type { Text, Bool, Integer, OptionalText, OptionalBool, OptionalValue };
  const char* key;
  Type type;
};

// One call as its body sees it.
struct Call {
  Caller caller;
  CommandArgs args;
  // Cancelled at quit, and at sign-out when window "main" called; never for
  // inline commands.
  CancelToken cancel;
  // Answers the call; only the first answer counts. Any thread.
  platform::IpcResponder respond;
};

using CommandBody = std::function<void(const Call&)>;

struct Command {
  std::string_view name;
  Runs runs = Runs::Inline;
  // Which windows' grants include the command; none: no window may call it.
  std::vector<Grant> grants = {};
  Check check = Check::None;
  // The answer when the check fails, if not the check's own.
  std::optional<platform::Json> refusal = std::nullopt;
  std::vector<Arg> args = {};
  // Required for Inline and Task rows (the dispatcher refuses to be built
  // without it); a Framework row has none: the platform performs it.
  CommandBody body = {};
};

}  // namespace qlm
