// Which window may call which command from which kind of page: the grants of
// the command rows resolved into one table, checked before any command runs.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "net/url.h"

namespace qlm {

class Permissions {
 public:
  // The grants of `rows` for pages of `console_origin` (an https origin);
  // `permission_only` names have permissions but no command and no grant.
  Permissions(std::span<const Command> rows, const Url& console_origin,
              std::span<const char* const> permission_only);

  // True when a grant of `command` covers this window on this page. The page
  // is judged by its origin: the application's own, the console's, or
  // another (which no grant covers).
  bool allows(const std::string& window_label, const std::optional<std::string>& url,
              const std::string& command) const;

  // The application's own permission names: allow-… and deny-… for each of
  // its commands and the permission-only names ("_" written as "-").
  std::vector<std::string> manifest() const;
  // The framework's refusal, naming the command.
  static std::string refusal(const std::string& command);

 private:
  std::string console_origin_;  // empty unless https
  std::map<std::string, std::vector<Grant>, std::less<>> table_;
  std::vector<std::string> names_;
};

}  // namespace qlm
