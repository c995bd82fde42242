#include "links/deep_links.h"

#include <cctype>

#include "base/thread.h"

namespace qlm::links {

namespace {

bool starts_with_scheme(const std::string& arg, const std::string& scheme) {
  if (arg.size() <= scheme.size() || arg[scheme.size()] != ':') return false;
  for (size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(arg[i])) != std::tolower(static_cast<unsigned char>(scheme[i])))
      return false;
  return true;
}

// Opening a deep link comes with the handler of each link's action; until
// then a link is received and let go.
void handle_deep_links(const std::vector<std::string>&) {}

}  // namespace

std::vector<std::string> deep_links_in(const std::vector<std::string>& args, const std::string& scheme) {
  std::vector<std::string> out;
  if (scheme.empty()) return out;
  for (const auto& arg : args)
    if (starts_with_scheme(arg, scheme)) out.push_back(arg);
  return out;
}

void spawn_deep_links(std::vector<std::string> links) {
  if (links.empty()) return;
  run_off_main_thread("deep-link", [links = std::move(links)] { handle_deep_links(links); });
}

}  // namespace qlm::links
