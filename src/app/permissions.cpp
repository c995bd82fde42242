/*
 * Resolves the command rows into one name-to-grants table and decides whether a window on a page
 * may call a command. The page's origin is compared with the asset origin and the console origin.
 * names_ holds the command names without the plugin: prefix plus the permission-only names,
 * sorted, and manifest writes an allow and a deny entry for each.
 */
#include "app/permissions.h"

#include <algorithm>

#include "net/origin.h"

namespace qlm {

Permissions::Permissions(std::span<const Command> rows, const Url& console_origin,
                         std::span<const char* const> permission_only)
    // The console pattern: https on exactly the console host and port, any path.
    : console_origin_(console_origin.scheme() == "https" ? console_origin.origin() : std::string()) {
  for (const Command& row : rows) {
    table_[std::string(row.name)] = row.grants;
    if (!row.name.starts_with("plugin:")) names_.emplace_back(row.name);
  }
  names_.insert(names_.end(), permission_only.begin(), permission_only.end());
  std::sort(names_.begin(), names_.end());
}

bool Permissions::allows(const std::string& window_label, const std::optional<std::string>& url,
                         const std::string& command) const {
  auto it = table_.find(command);
  // An unknown command, or a call with no page URL, is refused outright.
  if (it == table_.end() || !url) return false;
  // The same origin the bridge judges the calling document by.
  const std::string origin = net::origin_of(*url);
  const bool own = origin == platform::kAssetOrigin;
  // A console origin that is not https leaves console_origin_ empty, and the emptiness check keeps
  // an empty page origin from counting as the console.
  const bool console = !own && !console_origin_.empty() && origin == console_origin_;
  return std::any_of(it->second.begin(), it->second.end(), [&](const Grant& g) {
    if (g.window != window_label) return false;
    // The application's own pages pass any grant for this window. Console pages pass only grants
    // marked OwnAndConsole.
    return own || (console && g.pages == Pages::OwnAndConsole);
  });
}

std::vector<std::string> Permissions::manifest() const {
  std::vector<std::string> out;
  for (const auto& name : names_) {
    std::string dashed = name;
    // For example, "core_call" yields "allow-core-call" and "deny-core-call".
    std::replace(dashed.begin(), dashed.end(), '_', '-');
    out.push_back("allow-" + dashed);
    out.push_back("deny-" + dashed);
  }
  return out;
}

std::string Permissions::refusal(const std::string& command) {
  return command + " not allowed: no permission of this window covers it on this page";
}

}  // namespace qlm
