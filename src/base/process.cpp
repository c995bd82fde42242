/*
 * Starts children with posix_spawn, then watches, kills and reaps them. spawn builds the optional
 * pipes, the merged environment and argv, and sets up the child's descriptors and signals. It
 * starts the child in its own process group, closes the child's pipe ends here, and returns this
 * side's ends with a pidfd. peek_child sees an end without reaping, so kill_group_and_reap can
 * still signal the group by id before waitpid reaps. wait_process_end blocks on the pidfd.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <string_view>
#include <thread>

extern char** environ;

namespace qlm {

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r: returns the text, which may or may not be in `buf`.
  return ::strerror_r(err, buf, sizeof buf);
}

std::string exit_status_text(int wait_status) {
  // exit(3) gives "exit status: 3".
  if (WIFEXITED(wait_status)) return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    int sig = WTERMSIG(wait_status);
    std::string text = "signal: " + std::to_string(sig);
    // sigabbrev_np gives the name without "SIG", or null for an unknown number; 9 gives "
    // (SIGKILL)".
    if (const char* abbrev = ::sigabbrev_np(sig)) text += std::string(" (SIG") + abbrev + ")";
    return text;
  }
  // Neither exited nor signalled: the raw number is shown.
  return "wait status: " + std::to_string(wait_status);
}

namespace {

void close_all(std::initializer_list<int> fds) {
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

// A close-on-exec pipe whose ends are above the standard streams, so the
// child's dup2 onto 0, 1 and 2 never meets one of them.
int make_pipe(int ends[2]) {
  if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
  for (int i = 0; i < 2; ++i) {
    // An end already above 2 is kept as it is.
    if (ends[i] > 2) continue;
    int moved = ::fcntl(ends[i], F_DUPFD_CLOEXEC, 3);
    // errno is saved before close can overwrite it.
    int err = errno;
    ::close(ends[i]);
    ends[i] = moved;
    if (moved < 0) {
      // The failed end is now -1, which close_all skips.
      close_all({ends[0], ends[1]});
      return err;
    }
  }
  return 0;
}

// With `pipes`, the child's standard streams are new pipes; without, this
// process's own.
std::variant<SpawnedProcess, std::string> spawn(const std::string& program, const std::vector<std::string>& args,
                                                const std::vector<std::pair<std::string, std::string>>& extra_env,
                                                bool pipes) {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  int e = 0;
  if (pipes) {
    e = make_pipe(in);
    if (e == 0) e = make_pipe(out);
    if (e == 0) e = make_pipe(err);
  }
  if (e != 0) {
    // Ends never opened are -1 and skipped, so this closes just what was made.
    close_all({in[0], in[1], out[0], out[1], err[0], err[1]});
    return os_error_text(e);
  }

  std::vector<std::string> env_storage;
  for (char** p = environ; p && *p; ++p) {
    std::string_view entry(*p);
    bool replaced = false;
    for (const auto& [name, value] : extra_env) {
      // The '=' check keeps a longer name from matching. With name PATH, "PATH=/bin" is dropped
      // but "PATHS=x" is kept.
      if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=') {
        replaced = true;
      }
    }
    if (!replaced) env_storage.emplace_back(entry);
  }
  // The new values come after the inherited ones.
  for (const auto& [name, value] : extra_env) env_storage.push_back(name + "=" + value);
  std::vector<char*> envp;
  // envp and argv point into the storage vectors, which stay alive until posix_spawn returns.
  for (auto& s : env_storage) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_storage;
  // argv[0] is the program path itself.
  argv_storage.push_back(program);
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (pipes) {
    // dup2 clears close-on-exec on the target, so the pipe ends survive exec as 0, 1 and 2.
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  }
  // Whatever else the process holds, with or without close-on-exec (a
  // session's pipe, a library's random device), is not the child's.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  // The application ignores SIGPIPE; the core gets the default back, and no
  // blocked signals.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, mask;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&mask);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &mask);
  // Group 0 makes the child's group id equal its pid.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // Runs on success and failure alike. While this process held a write end, reads on the matching
  // read end would never see end-of-file.
  close_all({in[0], out[1], err[1]});
  if (rc != 0) {
    close_all({in[1], out[0], err[0]});
    return os_error_text(rc);
  }
  // Not reaped yet, so the id is still this child's.
  // (Called directly: glibc 2.36's header lacks C linkage for C++.)
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return SpawnedProcess{pid, pidfd, in[1], out[0], err[0]};
}

}  // namespace

std::variant<SpawnedProcess, std::string> spawn_process(
    const std::string& program, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& extra_env) {
  return spawn(program, args, extra_env, true);
}

std::variant<SpawnedProcess, std::string> spawn_sharing_streams(const std::string& program,
                                                                const std::vector<std::string>& args) {
  return spawn(program, args, {}, false);
}

ChildState peek_child(pid_t pid, int& wait_status, int& err) {
  siginfo_t info{};
  int r;
  do {
    // WNOWAIT leaves the child reapable; WNOHANG returns at once.
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    err = errno;
    return ChildState::NotOurs;
  }
  // With no ended child, waitid leaves si_pid at the 0 it was zeroed to.
  if (info.si_pid != pid) return ChildState::Running;
  // Back to the raw form waitpid gives.
  switch (info.si_code) {
    case CLD_EXITED:
      // The exit code goes in bits 8 to 15: exit(3) gives 0x300 for WEXITSTATUS.
      wait_status = (info.si_status & 0xff) << 8;
      break;
    case CLD_DUMPED:
      // The 0x80 core flag is set beside the signal number.
      wait_status = info.si_status | 0x80;
      break;
    default:
      // A killed child: the signal number alone, as WTERMSIG reads it.
      wait_status = info.si_status;
      break;
  }
  return ChildState::Ended;
}

std::optional<int> kill_group_and_reap(pid_t pid) {
  int st = 0, err = 0;
  const ChildState state = peek_child(pid, st, err);
  // waitid refused the id, so nothing is signalled.
  if (state == ChildState::NotOurs) return std::nullopt;
  // What the child started may still hold its pipes.
  ::kill(-pid, SIGKILL);
  // Only a running child is signalled directly.
  if (state == ChildState::Running) ::kill(pid, SIGKILL);
  pid_t r;
  do {
    r = ::waitpid(pid, &st, 0);
  } while (r < 0 && errno == EINTR);
  // Anything but this pid means the reap failed.
  if (r != pid) return std::nullopt;
  return st;
}

bool wait_process_end(int pidfd, std::chrono::milliseconds timeout) {
  using namespace std::chrono;
  // A negative timeout counts as zero.
  const auto deadline = steady_clock::now() + std::max(timeout, milliseconds(0));
  if (pidfd < 0) {
    std::this_thread::sleep_until(deadline);
    return false;
  }
  for (;;) {
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    pollfd p{pidfd, POLLIN, 0};
    // The time left is recomputed on each pass, so retries after EINTR never stretch the wait. It
    // is clamped into poll's int range, and 0 once the deadline has passed.
    const int r = ::poll(&p, 1, static_cast<int>(std::clamp<milliseconds::rep>(left, 0, 1 << 30)));
    if (r > 0) return true;
    // A timeout or a real error: false.
    if (r == 0 || errno != EINTR) return false;
  }
}

}  // namespace qlm
