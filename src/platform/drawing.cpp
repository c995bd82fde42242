/*
 * Decides on software-only drawing from two facts. One is a non-empty LIBGL_ALWAYS_SOFTWARE other
 * than a "no" word; the other is the absence of any renderD* node in the DRI directory that this
 * user may both read and write.
 */
#include "platform/drawing.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "base/utf8.h"

namespace qlm::platform {

bool software_gl_only(const DrawingSources& sources) {
  const char* forced = sources.env ? sources.env("LIBGL_ALWAYS_SOFTWARE") : std::getenv("LIBGL_ALWAYS_SOFTWARE");
  if (forced && forced[0] != '\0') {
    // Mesa's reading of a yes/no variable: these say no, anything else yes.
    const std::string v = ascii_lower(forced);
    if (v != "0" && v != "n" && v != "no" && v != "f" && v != "false") return true;
  }
  std::error_code ec;
  // A missing or unreadable directory sets ec and ends the loop, which counts as having no render
  // node.
  for (std::filesystem::directory_iterator it(sources.dri_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.starts_with("renderD") && ::access(it->path().c_str(), R_OK | W_OK) == 0) return false;
  }
  return true;
}

}  // namespace qlm::platform
