// One running instance per user: the first launch holds a lock file and a
// Unix socket in a private directory; a later launch hands its arguments over
// that socket and ends. The lock is what decides, so a socket left behind by
// a crashed instance never blocks the next start. Needs no session bus and no
// display.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qlm::platform {

struct InstanceDir {
  std::filesystem::path path;
  // XDG_RUNTIME_DIR is unset or not absolute: the directory is in the cache
  // home instead, which the caller reports.
  bool fallback = false;
};

// $XDG_RUNTIME_DIR/<identifier>; without a usable XDG_RUNTIME_DIR,
// $XDG_CACHE_HOME (or ~/.cache)/<identifier>/run. Never a shared directory
// such as /tmp. Nothing when no base directory is known.
std::optional<InstanceDir> instance_dir(const std::string& identifier);

// Limits of a handed-over argument list. A later launch leaves out arguments
// beyond them; the first instance refuses a message beyond them.
inline constexpr size_t kMaxForwardedArgs = 64;
inline constexpr size_t kMaxForwardedArgBytes = 8192;
inline constexpr size_t kMaxForwardedBytes = 65536;

// Limits of the first instance's server: the later launches it hears at
// once (one more makes the oldest give way), and how long each has to
// deliver its message.
inline constexpr size_t kMaxPendingLaunches = 8;
inline constexpr std::chrono::milliseconds kPendingLaunchTime{1000};

// The message a later launch sends: "QLMI", the payload length, then the
// argument count and each argument with its length (32-bit big-endian).
std::string encode_forwarded_args(const std::vector<std::string>& args);
// The arguments of a payload (after magic and length); nothing when it is
// malformed or over the limits.
std::optional<std::vector<std::string>> decode_forwarded_args(const std::string& payload);

// Time as the guard sees it: the launch's wait and the first instance's
// limits run on it.
using InstanceClock = std::function<std::chrono::steady_clock::time_point()>;

// The first instance's end of the socket; ending it stops listening.
class InstanceServer {
 public:
  virtual ~InstanceServer() = default;
  // Starts accepting later launches (only the first call counts). Each
  // accepted argument list is handed to `on_args` through `post`, which runs
  // its function on the main thread, once the launch has been told it was
  // taken: a launch that gave up first is not acted on. Only peers of the
  // same user are heard.
  virtual void listen(std::function<void(std::function<void()>)> post,
                      std::function<void(std::vector<std::string>)> on_args) = 0;
};

struct InstanceClaim {
  enum class Role {
    First,        // this process is the instance; `server` is set
    HandedOver,   // the running instance took the arguments: end with 0
    Unreachable,  // an instance holds the lock but did not take them in time,
                  // and will not act on them
    Unavailable,  // no single-instance guard could be set up; run on alone
  };
  Role role = Role::Unavailable;
  std::unique_ptr<InstanceServer> server;
  std::string error;  // Unreachable, Unavailable: why
};

// Becomes the first instance in `dir` (created 0700 when missing; refused
// when it belongs to another user), or hands `args` to the one running.
// Waits at most `limit` for a running instance to answer. The first
// instance's server keeps `now` for its own limits.
InstanceClaim claim_instance(const std::filesystem::path& dir, const std::vector<std::string>& args,
                             std::chrono::milliseconds limit = std::chrono::milliseconds(800),
                             const InstanceClock& now = std::chrono::steady_clock::now);

// What a launch does with its claim: nothing while it runs on (as the first
// instance, or alone when no guard could be set up, which is logged), else
// the exit code to end with: 0 once the running instance took the
// arguments, 1 when one holds the lock but did not take them (logged).
std::optional<int> launch_exit_code(const InstanceClaim& claim);

// A launch's claim in instance_dir(identifier) with its arguments (the
// program's name left out), answered as by launch_exit_code; `server`
// receives the first instance's end of the socket. Without a directory the
// launch runs on unguarded (logged).
std::optional<int> claim_single_instance(const std::string& identifier, const std::vector<std::string>& args,
                                         std::unique_ptr<InstanceServer>& server);

}  // namespace qlm::platform
