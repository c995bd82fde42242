#include "core/protocol.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/io.h"
#include "base/random.h"
#include "base/utf8.h"
#include "net/json.h"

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

bool ReadinessChannel::closed() {
  std::lock_guard<std::mutex> g(mu_);
  return closed_;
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
  if (!net::json_depth_within(text)) return std::nullopt;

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

void read_core_stdout(int fd, std::shared_ptr<ReadinessChannel> channel, UniqueFd core_ended) {
  // Once the record is sent, or the wait has been ended by a bad line, the
  // rest is only drained: lines are no longer kept.
  bool draining = false;
  std::string line;
  auto giving_up = [&] {
    channel->close();
    draining = true;
    line.clear();
    line.shrink_to_fit();
  };
  auto take_line = [&] {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kMaxStdoutLine || !is_valid_utf8(line)) {
      giving_up();
      return;
    }
    if (auto hs = parse_readiness_line(line)) {
      channel->send(std::move(*hs));
      draining = true;
    }
    line.clear();
  };

  char buf[8192];
  for (;;) {
    if (!draining && core_ended.get() >= 0) {
      pollfd p[2] = {{fd, POLLIN, 0}, {core_ended.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno != EINTR) core_ended.reset();  // plain reads from now on
        continue;
      }
      if (p[0].revents == 0) {
        // The core is gone and everything it wrote has been read: what is
        // pending was its last line, and no readiness can come any more.
        // Whatever still holds the pipe is not the core.
        core_ended.reset();
        if (!line.empty()) take_line();
        if (!draining) giving_up();
        continue;
      }
    }
    ssize_t n = read_some(fd, buf, sizeof buf);
    if (n < 0) break;
    if (n == 0) {
      if (!draining && !line.empty()) take_line();
      break;
    }
    if (draining) continue;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty() && !draining) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      // One byte of room for the carriage return before the line feed.
      if (line.size() + part.size() > kMaxStdoutLine + 1) {
        giving_up();
        break;
      }
      line.append(part);
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      take_line();
    }
  }
  ::close(fd);
  channel->close();
}

void pump_core_stderr(const std::filesystem::path& log_file, int fd) {
  struct stat st {};
  const bool exists = ::stat(log_file.c_str(), &st) == 0;
  const bool too_big = exists && static_cast<uintmax_t>(st.st_size) > kStderrLogMax;
  // Without blocking, and only into a regular file: a FIFO or a device in
  // its place must not stop the pipe from being drained.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (too_big ? O_TRUNC : O_APPEND);
  int out = exists && !S_ISREG(st.st_mode) ? -1 : ::open(log_file.c_str(), flags, 0600);
  if (out >= 0 && (::fstat(out, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(out);
    out = -1;
  }

  char buf[4096];
  for (;;) {
    ssize_t n = read_some(fd, buf, sizeof buf);
    if (n <= 0) break;
    if (out >= 0) write_all(out, std::string_view(buf, static_cast<size_t>(n)));
  }
  if (out >= 0) ::close(out);
  ::close(fd);
}

std::string make_run_token() { return random_hex(32); }

std::string token_line(const std::string& token) { return "{\"token\":\"" + token + "\"}\n"; }

}  // namespace qlm::core
