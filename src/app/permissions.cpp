#include "app/permissions.h"

#include <algorithm>
#include <iterator>

#include "app/commands.h"
#include "shell/navigation.h"

namespace qlm {

const std::vector<std::string> kPermissionCommandNames = [] {
  // The registered commands, plus two sign-out names that have permissions
  // but no command.
  std::vector<std::string> names(std::begin(kCommandNames), std::end(kCommandNames));
  names.push_back("sign_out_cancel");
  names.push_back("sign_out_confirm");
  return names;
}();

namespace {

const std::vector<std::string> kEventOps = {"plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit",
                                            "plugin:event|emit_to"};

}  // namespace

Permissions::Permissions(Url console_origin, std::string maker_domain)
    : console_origin_(std::move(console_origin)), maker_domain_(std::move(maker_domain)) {
  // Window "local" on its own page.
  grant(PageContext::OwnPage, "local",
        {"check_update", "connectivity", "core_call", "core_state", "install_update", "pending_update",
         "retry_connect", "reveal_file", "set_autostart", "set_update_channel", "shell_info", "take_pending_route",
         "plugin:window|start_dragging", "plugin:process|restart"});
  grant(PageContext::OwnPage, "local", kEventOps);
  grant(PageContext::OwnPage, "local", {"plugin:opener|open_url"},
        UrlScope{{"https://" + maker_domain_ + "/*", "https://*." + maker_domain_ + "/*"}});

  // The console grant: window "main" on its own pages and on the console.
  const std::vector<std::string> console_commands = {
      "account_login",  "account_login_cancel", "account_login_status",   "desktop_info",
      "notify",         "open_external",        "open_local",             "reauth",
      "reference_fetch", "reference_fetch_cancel", "reference_fetch_image", "reference_fetch_status",
      "set_badge",      "sign_out"};
  grant(PageContext::OwnPage, "main", console_commands);
  grant(PageContext::ConsolePage, "main", console_commands);

  // The sign-in page grant.
  grant(PageContext::OwnPage, "main", {"auth_start", "auth_cancel", "shell_view", "retry_connect", "open_local"});
  grant(PageContext::OwnPage, "main", kEventOps);
}

void Permissions::grant(PageContext context, const std::string& label, const std::vector<std::string>& commands,
                        std::optional<UrlScope> scope) {
  for (const auto& c : commands) table_[c].push_back(PermissionEntry{context, {label}, scope});
}

std::vector<const PermissionEntry*> Permissions::check(const std::string& window_label,
                                                       const std::optional<std::string>& url_text,
                                                       const std::string& command) const {
  std::vector<const PermissionEntry*> out;
  auto it = table_.find(command);
  if (it == table_.end() || !url_text) return out;
  auto url = Url::parse(*url_text);
  if (!url) return out;
  const bool own = is_local_page(*url, std::nullopt);
  // The console pattern: https on exactly the console host and port, any path.
  const bool console = !own && url->scheme() == "https" && same_origin(*url, console_origin_);
  for (const auto& entry : it->second) {
    bool context_ok = (entry.context == PageContext::OwnPage && own) ||
                      (entry.context == PageContext::ConsolePage && console);
    if (!context_ok) continue;
    if (std::find(entry.window_labels.begin(), entry.window_labels.end(), window_label) == entry.window_labels.end())
      continue;
    out.push_back(&entry);
  }
  return out;
}

std::vector<std::string> Permissions::manifest() {
  std::vector<std::string> out;
  for (const auto& name : kPermissionCommandNames) {
    std::string dashed = name;
    std::replace(dashed.begin(), dashed.end(), '_', '-');
    out.push_back("allow-" + dashed);
    out.push_back("deny-" + dashed);
  }
  return out;
}

std::string Permissions::refusal(const std::string& command) {
  return command + " not allowed: no permission of this window covers it on this page";
}

bool url_in_maker_scope(const std::string& text, const std::string& maker_domain, std::string* serialised) {
  auto url = Url::parse(text);
  if (!url || url->scheme() != "https") return false;
  if (!url->username().empty() || url->password()) return false;
  if (!url->has_host()) return false;
  const std::string& host = url->host();
  const std::string suffix = "." + maker_domain;
  if (host != maker_domain &&
      !(host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0))
    return false;
  if (serialised) *serialised = url->str();
  return true;
}

}  // namespace qlm
