// Which window may call which command from which kind of page: the three
// grants resolved into one table, checked before any command runs.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "console/url.h"

namespace qlm {

enum class PageContext { OwnPage, ConsolePage };

// Patterns over the whole URL of the URL-opening extension's open command.
struct UrlScope {
  std::vector<std::string> allow;
};

struct PermissionEntry {
  PageContext context;
  std::vector<std::string> window_labels;
  std::optional<UrlScope> scope;
};

class Permissions {
 public:
  // The application's grants for a console origin and the maker's domain.
  Permissions(Url console_origin, std::string maker_domain);

  // The entries that allow `command` for this caller; empty when refused.
  std::vector<const PermissionEntry*> check(const std::string& window_label, const std::optional<std::string>& url,
                                            const std::string& command) const;

  // The application's own permission names: allow-… and deny-… for 31 names.
  static std::vector<std::string> manifest();
  // The framework's refusal, naming the command.
  static std::string refusal(const std::string& command);

  const std::string& maker_domain() const { return maker_domain_; }

 private:
  void grant(PageContext context, const std::string& label, const std::vector<std::string>& commands,
             std::optional<UrlScope> scope = std::nullopt);

  Url console_origin_;
  std::string maker_domain_;
  std::map<std::string, std::vector<PermissionEntry>> table_;
};

// The application's 31 permission names.
extern const std::vector<std::string> kPermissionCommandNames;

// The URL-opening scope: https, no user information, host equal to the
// maker's domain or ending in "." followed by it. Checked on the parsed URL;
// when it holds, `serialised` (which may be `&url` itself) receives that URL
// serialised, the text to open, so that no consumer reads the page's raw
// text differently from the check.
bool url_in_maker_scope(const std::string& url, const std::string& maker_domain,
                        std::string* serialised = nullptr);

}  // namespace qlm
