// Deep links: links of the application's own scheme that a launch carries.
#pragma once

#include <string>
#include <vector>

namespace qlm::links {

// The arguments that are links of `scheme` ("quillmarsh:…", the scheme in any
// case), in order; every other argument is no deep link.
std::vector<std::string> deep_links_in(const std::vector<std::string>& args, const std::string& scheme);

// Hands deep links to their handler, on thread "deep-link" when called on the
// main thread.
void spawn_deep_links(std::vector<std::string> links);

}  // namespace qlm::links
