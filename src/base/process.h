// Starting child processes with their standard streams on pipes, and the
// texts of what the system says about them.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace qlm {

struct SpawnedProcess {
  pid_t pid = -1;
  int stdin_fd = -1;   // write end
  int stdout_fd = -1;  // read end
  int stderr_fd = -1;  // read end
};

// Starts `program` with `args` and the process environment plus `extra_env`
// (replacing variables of the same name), its three standard streams on new
// pipes. SIGPIPE is back at its default in the child and no signal is
// blocked there. No other descriptor reaches the child. Gives the process or
// the system's error text.
std::variant<SpawnedProcess, std::string> spawn_process(
    const std::string& program, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& extra_env);

// "exit status: 1" or "signal: 9 (SIGKILL)" for a raw wait status.
std::string exit_status_text(int wait_status);

// The system's text for an errno value.
std::string os_error_text(int err);

}  // namespace qlm
