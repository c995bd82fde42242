// Shared pieces of the core engine tests: a supervisor that records its
// states, environment and stderr capture, and a tiny HTTP responder on the
// loopback address that can answer anything, malformed answers included.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/supervisor.h"
#include "../support/wait.h"
#include "test_support.h"

namespace qlm::test {

// The application ignores SIGPIPE from its entry on; so do the tests.
inline const bool kSigpipeIgnored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// Sets or unsets variables for one test and restores them afterwards. Only
// touch the environment while no supervisor thread runs.
class EnvGuard {
 public:
  // Restores in reverse order of the set and unset calls, so when one name was changed twice the
  // value saved first is put back last and wins. For example, with A originally absent,
  // set("A","1") then set("A","2") saves nullopt and then "1"; the reverse walk sets "1" and then
  // unsets A.
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  // Records the current value before changing it, so every call can be undone by the destructor.
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  // An absent variable is saved as std::nullopt, so the destructor unsets it instead of setting it
  // to an empty string.
  void remember(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Sends standard error to a file while alive.
class StderrCapture {
 public:
  StderrCapture() {
    // The process id and a per-process counter together give each capture its own file, so
    // parallel test processes or successive captures in one run never share one.
    path_ = std::filesystem::temp_directory_path() / ("qlm-stderr-" + std::to_string(::getpid()) + "-" +
                                                      std::to_string(counter_++) + ".txt");
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Keeps a duplicate of the original stderr for restore, then points descriptor 2 at the file.
    // After close(fd), the file stays open only through descriptor 2.
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() {
    // Restores first, so nothing written afterwards goes to a file that is about to be removed.
    restore();
    std::filesystem::remove(path_);
  }
  void restore() {
    // saved_ becomes -1 after the first restore, so the destructor's later call does nothing.
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::string text() const {
    // Reads the whole file again on each call, so the result holds everything written to it so
    // far.
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::string> core_lines() const {
    std::vector<std::string> out;
    std::stringstream ss(text());
    std::string line;
    while (std::getline(ss, line)) {
      // rfind starting at position 0 can only match at the start, so this keeps just the lines
      // that begin with "[core] ".
      if (line.rfind("[core] ", 0) == 0) out.push_back(line);
    }
    return out;
  }

 private:
  // Shared by every capture in the process, so each new capture gets the next number for its file
  // name.
  static inline int counter_ = 0;
  std::filesystem::path path_;
  int saved_ = -1;
};

using qlm::TempDir;

// What the application tells the core about itself in these tests.
inline core::CoreLaunch test_launch() {
  core::CoreLaunch l;
  // Only app_version is set; every other field keeps its default.
  l.app_version = "0.3.6";
  return l;
}

// A supervisor whose announced states are recorded, as setup connects them to
// the pages.
struct TestApp {
  explicit TestApp(core::CoreLaunch launch = test_launch(), std::filesystem::path log_dir = {})
      : sup(std::make_shared<core::CoreSupervisor>(std::move(log_dir), std::move(launch))) {
    // Subscribes in the constructor, so each state announced after construction is recorded. The
    // lambda captures this, which is why copying is deleted.
    sup->state_changed.connect([this](const core::CoreStatus& s) {
      // The mutex lets states() read while the handler appends from whichever thread emits the
      // signal.
      std::lock_guard<std::mutex> g(mu_);
      states_.push_back(core::core_status_json(s));
    });
  }
  TestApp(const TestApp&) = delete;

  std::vector<nlohmann::ordered_json> states() const {
    // Returns a copy taken under the lock, so callers can look at it while more states arrive.
    std::lock_guard<std::mutex> g(mu_);
    return states_;
  }

  std::shared_ptr<core::CoreSupervisor> sup;

 private:
  mutable std::mutex mu_;
  std::vector<nlohmann::ordered_json> states_;
};

struct HttpRequest {
  std::string method;
  std::string target;
  // serve lowercases each name before storing it, so lookups such as has_header need lower-case
  // names. When a header repeats, its last value wins.
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  bool has_header(const std::string& name) const { return headers.count(name) != 0; }
};

inline bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may accept only part of the data, so the loop advances by what was sent. MSG_NOSIGNAL
    // keeps a closed peer from raising SIGPIPE, and EINTR retries.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

inline std::string http_answer(int status, const std::string& body, const std::string& extra_headers = "",
                               bool with_length = true) {
  // Builds a raw response with reason phrase "X". extra_headers must end each of its lines with
  // CRLF. For example, http_answer(200, "ok") gives "HTTP/1.1 200 X\r\nConnection:
  // close\r\nContent-Length: 2\r\n\r\nok". With with_length false, only the closing of the
  // connection marks where the body ends.
  std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n" + extra_headers;
  if (with_length) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return head + "\r\n" + body;
}

// One connection of the responder, as its handler sees it.
class HttpConn {
 public:
  // Keeps a reference to the server's stopping flag, so a connection must not outlive its server;
  // serve keeps it on its own stack.
  HttpConn(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
  bool send(std::string_view data) { return send_all(fd_, data); }
  // Waits until the client closes the connection, the server stops or the
  // limit passes; true when the client closed.
  bool wait_for_close(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!stopping_ && std::chrono::steady_clock::now() < deadline) {
      // Polls in 20 ms slices, so the stop flag and the deadline are checked at least that often.
      // A recv result of 0 (an orderly close) or an error counts as closed; any byte the client
      // sends is read and dropped.
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        char c;
        if (::recv(fd_, &c, 1, MSG_DONTWAIT) <= 0) return true;
      }
    }
    return false;
  }
  // Sleeps, but not past the server's stop.
  void pause(std::chrono::milliseconds d) {
    const auto deadline = std::chrono::steady_clock::now() + d;
    // Sleeps in 5 ms steps, so a long pause holds up the server's teardown by at most one step.
    while (!stopping_ && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  int fd_;
  const std::atomic<bool>& stopping_;
};

class TestHttpServer {
 public:
  using Handler = std::function<void(const HttpRequest&, HttpConn&)>;

  explicit TestHttpServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The zeroed address leaves sin_port at 0, so the kernel picks a free loopback port, and
    // getsockname reads that port back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The accept thread starts last, once port_ is known.
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~TestHttpServer() {
    // Setting stopping_ first makes accept_loop treat the failing accept as a stop. The shutdown
    // wakes the blocked accept, and the join guarantees no new connection thread is added. Open
    // connections are then shut down to wake their recv calls, and those threads are joined
    // outside the lock, because finish takes mu_.
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    accept_thread_.join();
    ::close(listen_fd_);
    std::vector<std::thread> conns;
    {
      std::lock_guard<std::mutex> g(mu_);
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
      conns.swap(conn_threads_);
    }
    for (auto& t : conns) t.join();
  }

  uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<HttpRequest> requests() const {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }
  size_t request_count() const {
    std::lock_guard<std::mutex> g(mu_);
    return requests_.size();
  }

 private:
  void accept_loop() {
    // Each accepted connection gets its own thread, stored under the lock together with its
    // descriptor so the destructor can shut it down and join it.
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        // EINTR and ECONNABORTED retry; any other error ends the loop.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::lock_guard<std::mutex> g(mu_);
      open_fds_.push_back(fd);
      conn_threads_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string data;
    char buf[65536];
    size_t head_end;
    // Reads until the blank line that ends the head. If the peer closes first, the request is
    // neither recorded nor handed to the handler. For example, "GET /a HTTP/1.1\r\nHost:
    // x\r\n\r\nhi" gives method GET, target /a, header host "x" and body "hi".
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return finish(fd);
      data.append(buf, static_cast<size_t>(n));
    }
    HttpRequest req;
    std::istringstream head(data.substr(0, head_end));
    std::string line;
    std::getline(head, line);
    std::istringstream first(line);
    // Fields are split on whitespace, so the trailing '\r' and the HTTP version are dropped.
    first >> req.method >> req.target;
    while (std::getline(head, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      // Lines without a colon are skipped.
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      // Only one leading space is removed from the value.
      if (!value.empty() && value.front() == ' ') value.erase(0, 1);
      req.headers[name] = value;
    }
    // Body bytes that arrived together with the head are kept. More are read only up to
    // content-length, and reading stops early if the peer closes.
    req.body = data.substr(head_end + 4);
    if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
      size_t want = std::stoul(it->second);
      while (req.body.size() < want) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.body.append(buf, static_cast<size_t>(n));
      }
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      // Recorded before the handler runs, so request_count already counts a request whose handler
      // is still waiting.
      requests_.push_back(req);
    }
    HttpConn conn(fd, stopping_);
    handler_(req, conn);
    finish(fd);
  }

  void finish(int fd) {
    std::lock_guard<std::mutex> g(mu_);
    ::close(fd);
    std::erase(open_fds_, fd);
  }

  Handler handler_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  mutable std::mutex mu_;
  std::vector<std::thread> conn_threads_;
  std::vector<int> open_fds_;
  std::vector<HttpRequest> requests_;
};

// A console on loopback that answers every request with 200, so the
// console monitor's probe finds it up without the network. Declare it before
// the AppFixture whose configuration `adjust` points at it.
struct AnsweringConsole {
  // Every request gets a 200 with an empty body and Content-Length 0.
  TestHttpServer server{[](const HttpRequest&, HttpConn& c) { c.send(http_answer(200, "")); }};
  AppFixture::Adjust adjust() {
    // The lambda captures this, so this object must outlive the fixture that uses it.
    return [this](Config& c, AppPaths&) { c.console_origin = server.base_url(); };
  }
};

}  // namespace qlm::test
