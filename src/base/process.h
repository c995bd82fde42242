// Starting child processes with their standard streams on pipes, and the
// texts of what the system says about them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace qlm {

struct SpawnedProcess {
  pid_t pid = -1;
  // Readable once the process has ended (close-on-exec); -1 where the
  // system gives none.
  int pidfd = -1;
  int stdin_fd = -1;   // write end
  int stdout_fd = -1;  // read end
  int stderr_fd = -1;  // read end
};

// Starts `program` with `args` and the process environment plus `extra_env`
// (replacing variables of the same name), its three standard streams on new
// pipes. SIGPIPE is back at its default in the child and no signal is
// blocked there. No other descriptor reaches the child. The child leads a
// process group of its own, so that whatever it starts can be ended with it.
// Gives the process or the system's error text.
std::variant<SpawnedProcess, std::string> spawn_process(
    const std::string& program, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& extra_env);

// As spawn_process, but the child shares this process's standard streams
// and environment (the stream fields stay -1): for a child that outlives
// its starter.
std::variant<SpawnedProcess, std::string> spawn_sharing_streams(const std::string& program,
                                                                const std::vector<std::string>& args);

enum class ChildState { Running, Ended, NotOurs };

// Whether the child `pid` has ended, seen without blocking and without
// reaping it: an ended child stays a zombie, so its id, and with it its
// process group's, cannot pass to another process until it is reaped. Sets
// `wait_status` when it has ended, `err` when it is not ours (any more).
ChildState peek_child(pid_t pid, int& wait_status, int& err);

// Sends SIGKILL to the process group `pid` leads, and to `pid` itself while
// it runs, then reaps it. Only for a child not yet reaped. Gives its wait
// status; nullopt when it was not ours to reap, in which case nothing was
// signalled.
std::optional<int> kill_group_and_reap(pid_t pid);

// Blocks until the process behind `pidfd` has ended or `timeout` passed;
// true when it has ended. Without a pidfd (-1) it sleeps `timeout` and
// answers false, for the caller to look again.
bool wait_process_end(int pidfd, std::chrono::milliseconds timeout);

// "exit status: 1" or "signal: 9 (SIGKILL)" for a raw wait status.
std::string exit_status_text(int wait_status);

// The system's text for an errno value.
std::string os_error_text(int err);

}  // namespace qlm
