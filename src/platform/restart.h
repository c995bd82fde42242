// Starting an executable in place of this process, once the main loop has
// ended (an installed update, or this version again).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qlm::platform {

class Restart {
 public:
  virtual ~Restart() = default;
  // Replaces the process with `executable`, given `args` after its own path
  // and the same environment. Returns only when that failed, with the
  // system's error text.
  virtual std::string exec(const std::filesystem::path& executable, const std::vector<std::string>& args) = 0;
};

// The real one: every descriptor above the standard three is closed on the
// way, so no lock, socket or pipe of this process leaks into the next.
class ExecRestart : public Restart {
 public:
  std::string exec(const std::filesystem::path& executable, const std::vector<std::string>& args) override;
};

}  // namespace qlm::platform
