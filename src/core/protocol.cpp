#include "core/protocol.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "app/process.h"
#include "core/text.h"

extern char** environ;

namespace qlm::core {

void ReadinessChannel::send(Handshake hs) {
  {
    std::lock_guard<std::mutex> g(mu_);
    queue_.push_back(std::move(hs));
  }
  cv_.notify_all();
}

void ReadinessChannel::close() {
  {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::optional<Handshake> ReadinessChannel::receive_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait_until(lk, deadline, [this] { return !queue_.empty() || closed_; });
  if (queue_.empty()) return std::nullopt;
  Handshake hs = std::move(queue_.front());
  queue_.pop_front();
  return hs;
}

namespace {

constexpr std::string_view kReadyMarker = "QLM-CORE-READY";

}  // namespace

std::optional<Handshake> parse_readiness_line(std::string_view line) {
  std::string_view text = trim_unicode_ws(line);
  if (text.substr(0, kReadyMarker.size()) == kReadyMarker) {
    text = trim_unicode_ws(text.substr(kReadyMarker.size()));
  }
  if (text.empty() || text.front() != '{') return std::nullopt;

  // The parser keeps the last of repeated keys; a repeated "port" or "token"
  // makes the record ambiguous, so such a line is skipped.
  int port_seen = 0, token_seen = 0;
  auto watch_keys = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (key == "port") ++port_seen;
      if (key == "token") ++token_seen;
    }
    return true;
  };
  nlohmann::json obj = nlohmann::json::parse(text.begin(), text.end(), watch_keys, false);
  if (obj.is_discarded() || !obj.is_object()) return std::nullopt;
  if (port_seen > 1 || token_seen > 1) return std::nullopt;

  if (auto ev = obj.find("event"); ev != obj.end() && ev->is_string() && *ev != "ready") return std::nullopt;

  auto port = obj.find("port");
  if (port == obj.end() || !port->is_number_unsigned()) return std::nullopt;
  const auto p = port->get<uint64_t>();
  if (p > 65535) return std::nullopt;

  Handshake hs;
  hs.port = static_cast<uint16_t>(p);
  if (auto tok = obj.find("token"); tok != obj.end() && !tok->is_null()) {
    if (!tok->is_string()) return std::nullopt;
    hs.token = tok->get<std::string>();
  }
  return hs;
}

void read_core_stdout(int fd, std::shared_ptr<ReadinessChannel> channel) {
  // Once the record is sent, or the wait has been ended by a bad line, the
  // rest is only drained: lines are no longer kept.
  bool draining = false;
  std::string line;
  auto take_line = [&] {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!is_valid_utf8(line)) {
      channel->close();
      draining = true;
    } else if (auto hs = parse_readiness_line(line)) {
      channel->send(std::move(*hs));
      draining = true;
    }
    line.clear();
  };

  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) {
      if (!draining && !line.empty()) take_line();
      break;
    }
    if (draining) continue;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty() && !draining) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        line.append(chunk);
        break;
      }
      line.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      take_line();
    }
  }
  ::close(fd);
  channel->close();
}

void pump_core_stderr(const std::filesystem::path& log_file, int fd) {
  struct stat st {};
  const bool too_big = ::stat(log_file.c_str(), &st) == 0 && static_cast<uintmax_t>(st.st_size) > kStderrLogMax;
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (too_big ? O_TRUNC : O_APPEND);
  int out = ::open(log_file.c_str(), flags, 0600);

  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    if (out >= 0) write_all(out, std::string_view(buf, static_cast<size_t>(n)));
  }
  if (out >= 0) ::close(out);
  ::close(fd);
}

std::string make_run_token() {
  unsigned char bytes[32];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal("系统随机数不可用");
    }
    got += static_cast<size_t>(n);
  }
  static const char hex[] = "0123456789abcdef";
  std::string token;
  token.reserve(64);
  for (unsigned char b : bytes) {
    token.push_back(hex[b >> 4]);
    token.push_back(hex[b & 0x0F]);
  }
  return token;
}

std::string token_line(const std::string& token) { return "{\"token\":\"" + token + "\"}\n"; }

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r: returns the text, which may or may not be in `buf`.
  return ::strerror_r(err, buf, sizeof buf);
}

std::string exit_status_text(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    int sig = WTERMSIG(wait_status);
    std::string text = "signal: " + std::to_string(sig);
    if (const char* abbrev = ::sigabbrev_np(sig)) text += std::string(" (SIG") + abbrev + ")";
    return text;
  }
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
    if (ends[i] > 2) continue;
    int moved = ::fcntl(ends[i], F_DUPFD_CLOEXEC, 3);
    int err = errno;
    ::close(ends[i]);
    ends[i] = moved;
    if (moved < 0) {
      close_all({ends[0], ends[1]});
      return err;
    }
  }
  return 0;
}

}  // namespace

std::variant<SpawnedCore, std::string> spawn_core_process(
    const std::string& program, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& extra_env) {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  int e = make_pipe(in);
  if (e == 0) e = make_pipe(out);
  if (e == 0) e = make_pipe(err);
  if (e != 0) {
    close_all({in[0], in[1], out[0], out[1], err[0], err[1]});
    return os_error_text(e);
  }

  std::vector<std::string> env_storage;
  for (char** p = environ; p && *p; ++p) {
    std::string_view entry(*p);
    bool replaced = false;
    for (const auto& [name, value] : extra_env) {
      if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=') {
        replaced = true;
      }
    }
    if (!replaced) env_storage.emplace_back(entry);
  }
  for (const auto& [name, value] : extra_env) env_storage.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& s : env_storage) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_storage;
  argv_storage.push_back(program);
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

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
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close_all({in[0], out[1], err[1]});
  if (rc != 0) {
    close_all({in[1], out[0], err[0]});
    return os_error_text(rc);
  }
  return SpawnedCore{pid, in[1], out[0], err[0]};
}

}  // namespace qlm::core
