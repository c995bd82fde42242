#include "windows/reveal.h"

#include <limits.h>
#include <sys/stat.h>

#include <filesystem>

namespace qlm::windows {

std::optional<std::string> revealable_zip(const std::string& path) {
  namespace fs = std::filesystem;
  // The system reads a path up to its first NUL; what it would read is what
  // gets checked.
  if (path.empty() || path.size() >= PATH_MAX || path.find('\0') != std::string::npos) return std::nullopt;
  const fs::path p(path);
  if (p.extension() != ".zip") return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::error_code ec;
  const fs::path absolute = fs::absolute(p, ec);
  if (ec) return std::nullopt;
  return absolute.string();
}

}  // namespace qlm::windows
