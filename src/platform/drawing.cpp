#include "platform/drawing.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <system_error>

namespace qlm::platform {

bool software_gl_only(const DrawingSources& sources) {
  const char* forced = sources.env ? sources.env("LIBGL_ALWAYS_SOFTWARE") : std::getenv("LIBGL_ALWAYS_SOFTWARE");
  if (forced) {
    const std::string_view v(forced);
    if (!v.empty() && v != "0" && v != "false") return true;
  }
  std::error_code ec;
  for (std::filesystem::directory_iterator it(sources.dri_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.starts_with("renderD") && ::access(it->path().c_str(), R_OK | W_OK) == 0) return false;
  }
  return true;
}

}  // namespace qlm::platform
