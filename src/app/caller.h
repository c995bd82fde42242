// Who called a page command: the calling webview's label and its URL, read
// natively at the moment of the call.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qlm {

class App;

struct Caller {
  std::string window_label;
  std::optional<std::string> url;
};

// Window "main" showing a page of the console origin.
bool is_console_caller(App& app, const Caller& caller);
// Window "main" showing one of the application's own pages; else the failure
// text "forbidden".
bool require_main_caller(App& app, const Caller& caller);

enum class ConsoleErrorCode { Forbidden, Invalid, RateLimited, SignedOut, Unavailable };

// {"code": name}
nlohmann::json serialize_error_code(ConsoleErrorCode code);

}  // namespace qlm
