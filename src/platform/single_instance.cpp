#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/thread.h"

namespace qlm::platform {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.sock";
constexpr char kMagic[4] = {'Q', 'L', 'M', 'I'};
constexpr char kAck = 'k';
constexpr size_t kHeadSize = 8;  // magic and payload length
// Waits on the clock look at it at least this often, so a clock that is not
// the system's is followed too.
constexpr std::chrono::milliseconds kLookEvery{100};

std::string errno_text(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

void put_u32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char((v >> shift) & 0xff));
}

uint32_t get_u32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A poll's timeout towards the deadline: at most kLookEvery.
int poll_ms(Clock::time_point deadline, const InstanceClock& now) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now());
  return static_cast<int>(std::clamp(left, 0ms, kLookEvery).count());
}

// Waits for `events` on a non-blocking descriptor until the deadline.
bool wait_fd(int fd, short events, Clock::time_point deadline, const InstanceClock& now) {
  for (;;) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, poll_ms(deadline, now));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
    if (r == 0 && now() >= deadline) return false;
  }
}

bool write_all(int fd, const std::string& data, Clock::time_point deadline, const InstanceClock& now) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += size_t(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait_fd(fd, POLLOUT, deadline, now)) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

// The socket's address: the plain path when it fits, else the path through
// the directory's descriptor, which always does.
std::optional<sockaddr_un> socket_address(const std::filesystem::path& dir, int dir_fd) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (dir / kSocketName).string();
  if (path.size() >= sizeof addr.sun_path)
    path = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + kSocketName;
  if (path.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// Opens the private directory, creating it 0700; refuses one that is not a
// directory of this user, and closes one that others can reach.
std::optional<Fd> open_private_dir(const std::filesystem::path& dir, std::string& error) {
  std::error_code ec;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    error = errno_text(dir.c_str(), errno);
    return std::nullopt;
  }
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    error = errno_text(dir.c_str(), errno);
    return std::nullopt;
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    error = dir.string() + ": not a directory of this user";
    return std::nullopt;
  }
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) {
    error = errno_text(dir.c_str(), errno);
    return std::nullopt;
  }
  return fd;
}

class PosixInstanceServer : public InstanceServer {
 public:
  PosixInstanceServer(Fd dir, Fd lock, Fd listener, InstanceClock now)
      : dir_(std::move(dir)), lock_(std::move(lock)), listener_(std::move(listener)), now_(std::move(now)) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      stop_read_ = Fd(pipe_fds[0]);
      stop_write_ = Fd(pipe_fds[1]);
    }
  }

  ~PosixInstanceServer() override {
    if (thread_.joinable()) {
      char c = 0;
      ssize_t ignored = ::write(stop_write_.get(), &c, 1);
      (void)ignored;
      thread_.join();
    }
    ::unlinkat(dir_.get(), kSocketName, 0);
    // The lock goes with its descriptor.
  }

  void listen(std::function<void(std::function<void()>)> post,
              std::function<void(std::vector<std::string>)> on_args) override {
    if (started_.exchange(true) || !stop_read_) return;
    const std::string err = spawn_joinable_thread(
        thread_, "single-instance", [this, post = std::move(post), on_args = std::move(on_args)] { serve(post, on_args); });
    if (!err.empty()) log_line("[shell] 没能启动听后来启动的线程：" + err);
  }

 private:
  // A later launch being heard: what it has sent so far, and until when it
  // may send the rest.
  struct Pending {
    Fd fd;
    Clock::time_point until;
    std::string got;
  };

  // Launches are heard side by side, so one that is slow or stuck keeps no
  // other waiting; each has its own time and buffer.
  void serve(const std::function<void(std::function<void()>)>& post,
             const std::function<void(std::vector<std::string>)>& on_args) {
    std::vector<Pending> pending;  // oldest first
    std::vector<pollfd> fds;
    for (;;) {
      const auto now = now_();
      std::erase_if(pending, [&](const Pending& p) { return p.until <= now; });
      fds = {{stop_read_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
      auto until = Clock::time_point::max();
      for (const auto& p : pending) {
        fds.push_back({p.fd.get(), POLLIN, 0});
        until = std::min(until, p.until);
      }
      int r = ::poll(fds.data(), fds.size(), pending.empty() ? -1 : poll_ms(until, now_));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || fds[0].revents) return;
      std::vector<Pending> still;
      for (size_t i = 0; i < pending.size(); ++i)
        if (!fds[2 + i].revents || hear(pending[i], post, on_args)) still.push_back(std::move(pending[i]));
      pending = std::move(still);
      if (fds[1].revents) accept_launches(pending, now_());
    }
  }

  void accept_launches(std::vector<Pending>& pending, Clock::time_point now) {
    // A bounded round, so a stream of new peers never stops the reading.
    for (size_t round = 0; round < kMaxPendingLaunches; ++round) {
      Fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!conn) return;
      if (!same_user(conn.get())) continue;
      // The oldest has had the most time; a real launch sends its message at once.
      if (pending.size() >= kMaxPendingLaunches) pending.erase(pending.begin());
      pending.push_back({std::move(conn), now + kPendingLaunchTime, {}});
    }
  }

  // Takes in what the launch has sent; false once done with it: its
  // arguments taken, or it is let go.
  bool hear(Pending& p, const std::function<void(std::function<void()>)>& post,
            const std::function<void(std::vector<std::string>)>& on_args) {
    const size_t want = p.got.size() < kHeadSize ? kHeadSize : kHeadSize + get_u32(p.got, 4);
    char buf[4096];
    const ssize_t n = ::recv(p.fd.get(), buf, std::min(sizeof buf, want - p.got.size()), 0);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    if (n == 0) return false;  // closed before the end of its message
    p.got.append(buf, size_t(n));
    if (p.got.size() == kHeadSize &&
        (p.got.compare(0, 4, kMagic, 4) != 0 || get_u32(p.got, 4) > kMaxForwardedBytes))
      return false;
    if (p.got.size() < kHeadSize || p.got.size() < kHeadSize + get_u32(p.got, 4)) return true;
    auto args = decode_forwarded_args(p.got.substr(kHeadSize));
    if (!args) return false;
    // Acted on only once the answer is with the launch: one that gave up
    // has shut its reading first, so the send fails and its "not taken"
    // stays true.
    if (::send(p.fd.get(), &kAck, 1, MSG_NOSIGNAL) != 1) return false;
    post([on_args, args = std::move(*args)]() mutable { on_args(std::move(args)); });
    return false;
  }

  Fd dir_;
  Fd lock_;
  Fd listener_;
  Fd stop_read_;
  Fd stop_write_;
  const InstanceClock now_;
  std::atomic<bool> started_{false};
  std::thread thread_;
};

// Tries to hand the message to the instance listening at `addr`: Done once
// its answer is here, which is exactly when it acts on the message.
enum class Handover { Done, NotListening, Failed };

Handover hand_over(const sockaddr_un& addr, const std::string& message, Clock::time_point deadline,
                   const InstanceClock& now) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Handover::Failed;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == ENOENT || errno == ECONNREFUSED || errno == EAGAIN) return Handover::NotListening;
    if (errno != EINPROGRESS) return Handover::Failed;
    if (!wait_fd(fd.get(), POLLOUT, deadline, now)) return Handover::Failed;
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return Handover::NotListening;
  }
  // The directory is private, but hand nothing to a process of another user.
  if (!same_user(fd.get())) return Handover::Failed;
  if (!write_all(fd.get(), message, deadline, now)) return Handover::Failed;
  char ack = 0;
  for (;;) {
    const ssize_t n = ::recv(fd.get(), &ack, 1, 0);
    if (n == 1) return ack == kAck ? Handover::Done : Handover::Failed;
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) return Handover::Failed;
    if (!wait_fd(fd.get(), POLLIN, deadline, now)) break;
  }
  // Giving up: once reading is shut, the instance can no longer send its
  // answer (and so does not act), so what is here now is final.
  ::shutdown(fd.get(), SHUT_RD);
  return ::recv(fd.get(), &ack, 1, 0) == 1 && ack == kAck ? Handover::Done : Handover::Failed;
}

}  // namespace

std::optional<InstanceDir> instance_dir(const std::string& identifier) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') return InstanceDir{std::filesystem::path(runtime) / identifier, false};
  std::filesystem::path cache;
  if (const char* c = std::getenv("XDG_CACHE_HOME"); c && c[0] == '/') {
    cache = c;
  } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    cache = std::filesystem::path(home) / ".cache";
  } else {
    return std::nullopt;
  }
  return InstanceDir{cache / identifier / "run", true};
}

std::string encode_forwarded_args(const std::vector<std::string>& args) {
  std::string payload;
  put_u32(payload, 0);  // count, filled in below
  uint32_t count = 0;
  for (const auto& arg : args) {
    if (count == kMaxForwardedArgs) break;
    if (arg.size() > kMaxForwardedArgBytes) continue;
    if (payload.size() + 4 + arg.size() > kMaxForwardedBytes) break;
    put_u32(payload, uint32_t(arg.size()));
    payload += arg;
    ++count;
  }
  for (int i = 0; i < 4; ++i) payload[size_t(i)] = char((count >> (24 - 8 * i)) & 0xff);
  std::string message(kMagic, 4);
  put_u32(message, uint32_t(payload.size()));
  return message + payload;
}

std::optional<std::vector<std::string>> decode_forwarded_args(const std::string& payload) {
  if (payload.size() < 4 || payload.size() > kMaxForwardedBytes) return std::nullopt;
  const uint32_t count = get_u32(payload, 0);
  if (count > kMaxForwardedArgs) return std::nullopt;
  std::vector<std::string> args;
  size_t at = 4;
  for (uint32_t i = 0; i < count; ++i) {
    if (payload.size() - at < 4) return std::nullopt;
    const uint32_t len = get_u32(payload, at);
    at += 4;
    if (len > kMaxForwardedArgBytes || payload.size() - at < len) return std::nullopt;
    args.push_back(payload.substr(at, len));
    at += len;
  }
  if (at != payload.size()) return std::nullopt;
  return args;
}

InstanceClaim claim_instance(const std::filesystem::path& dir, const std::vector<std::string>& args,
                             std::chrono::milliseconds limit, const InstanceClock& now) {
  using Role = InstanceClaim::Role;
  const auto deadline = now() + limit;
  std::string error;
  auto dir_fd = open_private_dir(dir, error);
  if (!dir_fd) return {Role::Unavailable, nullptr, error};
  Fd lock(::openat(dir_fd->get(), kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) return {Role::Unavailable, nullptr, errno_text(kLockName, errno)};
  auto addr = socket_address(dir, dir_fd->get());
  if (!addr) return {Role::Unavailable, nullptr, "socket path too long"};
  const std::string message = encode_forwarded_args(args);

  for (;;) {
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      // Ours: whatever socket is there was left by an instance that ended.
      ::unlinkat(dir_fd->get(), kSocketName, 0);
      Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (!listener) return {Role::Unavailable, nullptr, errno_text("socket", errno)};
      if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
        return {Role::Unavailable, nullptr, errno_text("bind", errno)};
      if (::listen(listener.get(), 16) != 0) return {Role::Unavailable, nullptr, errno_text("listen", errno)};
      return {Role::First,
              std::make_unique<PosixInstanceServer>(std::move(*dir_fd), std::move(lock), std::move(listener), now),
              {}};
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return {Role::Unavailable, nullptr, errno_text("flock", errno)};
    // Another instance holds the lock; it may still be binding its socket.
    switch (hand_over(*addr, message, deadline, now)) {
      case Handover::Done:
        return {Role::HandedOver, nullptr, {}};
      case Handover::Failed:
        return {Role::Unreachable, nullptr, "the running instance did not take the arguments"};
      case Handover::NotListening:
        break;
    }
    if (now() >= deadline) return {Role::Unreachable, nullptr, "the running instance does not listen"};
    std::this_thread::sleep_for(20ms);
  }
}

std::optional<int> launch_exit_code(const InstanceClaim& claim) {
  using Role = InstanceClaim::Role;
  switch (claim.role) {
    case Role::First:
      return std::nullopt;
    case Role::HandedOver:
      return 0;
    case Role::Unreachable:
      // Never a second instance beside a live one: two would fight over the
      // core and the window state.
      log_line("[shell] 已有一个实例在运行，但它没有回应：" + claim.error);
      return 1;
    case Role::Unavailable:
      log_line("[shell] 单实例检查不可用（" + claim.error + "），照常启动");
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<int> claim_single_instance(const std::string& identifier, const std::vector<std::string>& args,
                                         std::unique_ptr<InstanceServer>& server) {
  auto dir = instance_dir(identifier);
  if (!dir) {
    log_line("[shell] 找不到放单实例锁的目录，这次不检查是否已在运行");
    return std::nullopt;
  }
  if (dir->fallback) log_line("[shell] 没有 XDG_RUNTIME_DIR，单实例锁放在 " + dir->path.string());
  auto claim = claim_instance(dir->path, args);
  const auto code = launch_exit_code(claim);
  if (claim.role == InstanceClaim::Role::First) server = std::move(claim.server);
  return code;
}

}  // namespace qlm::platform
