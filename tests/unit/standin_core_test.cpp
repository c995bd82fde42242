// The stand-in core (bin/qlm-core) as a child process: its process protocol
// and a few authenticated requests.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kToken(64, 'c');

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// Minimal HTTP/1.1 client: one request per connection, read until close.
std::optional<HttpAnswer> http(int port, const std::string& method, const std::string& path,
                               const std::optional<std::string>& token,
                               const std::optional<std::string>& body = std::nullopt) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (token) req += "Authorization: Bearer " + *token + "\r\n";
  if (body) {
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) +
           "\r\n";
  }
  req += "\r\n" + body.value_or("");
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return std::nullopt;
  }
  std::string raw;
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto head_end = raw.find("\r\n\r\n");
  if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || head_end == std::string::npos) return std::nullopt;
  return HttpAnswer{std::stoi(raw.substr(9, 3)), raw.substr(head_end + 4)};
}

class Child {
 public:
  Child(std::vector<std::string> args, const std::map<std::string, std::string>& env_overrides) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      if (entry.rfind("QLM_", 0) != 0) env.push_back(entry);
    }
    for (const auto& [k, v] : env_overrides) env.push_back(k + "=" + v);

    std::string bin = std::string(QLM_BIN_DIR) + "/qlm-core";
    args.insert(args.begin(), bin);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }

  ~Child() {
    close_stdin();
    if (stdout_ >= 0) ::close(stdout_);
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0; }

  void write_stdin(const std::string& text) {
    ASSERT_EQ(::write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // The first stdout line, or nothing when none comes within the limit.
  std::optional<std::string> read_line(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string line;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{stdout_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return std::nullopt;
      char c;
      if (::read(stdout_, &c, 1) != 1) return std::nullopt;
      if (c == '\n') return line;
      line.push_back(c);
    }
  }

  // The exit code, or nothing when the process still runs after the limit.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!exit_code_) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else if (std::chrono::steady_clock::now() >= deadline) {
        return std::nullopt;
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
    return exit_code_;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::optional<int> exit_code_;
};

// Starts a core with the token line written and gives its announced port.
int start_ready(Child& core) {
  EXPECT_TRUE(core.started());
  core.write_stdin("{\"token\":\"" + kToken + "\"}\n");
  auto line = core.read_line(10s);
  if (!line) {
    ADD_FAILURE() << "no readiness line";
    return -1;
  }
  const std::string marker = "QLM-CORE-READY ";
  EXPECT_EQ(line->rfind(marker, 0), 0u) << *line;
  Json ready = Json::parse(line->substr(marker.size()), nullptr, false);
  EXPECT_TRUE(ready.is_object()) << *line;
  if (!ready.is_object()) return -1;
  EXPECT_EQ(ready.value("event", ""), "ready");
  EXPECT_FALSE(ready.contains("token"));
  return ready.value("port", -1);
}

TEST(StandinCore, AnswersOnlyWithItsTokenAndStopsWhenStdinCloses) {
  Child core({"serve", "--token-stdin"}, {{"QLM_APP_VERSION", "0.3.6"}});
  int port = start_ready(core);
  ASSERT_GT(port, 0);

  for (const auto& token : std::vector<std::optional<std::string>>{
           std::nullopt, std::string(64, 'd'), kToken.substr(1), kToken + "c"}) {
    auto refused = http(port, "GET", "/v1/status", token);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(Json::parse(refused->body)["error"]["code"], "unauthorized");
  }

  auto status = http(port, "GET", "/v1/status", kToken);
  ASSERT_TRUE(status);
  ASSERT_EQ(status->status, 200);
  Json s = Json::parse(status->body);
  EXPECT_EQ(s["state"], "unpaired");
  EXPECT_EQ(s["app_version"], "0.3.6");
  EXPECT_TRUE(s["attention"].is_array());
  EXPECT_TRUE(s["waiting_for_you"].is_array());

  core.close_stdin();
  EXPECT_EQ(core.wait_exit(5s), 0);
}

TEST(StandinCore, PairingTurnsTheStatusOnlineAndShutdownEndsIt) {
  Child core({"serve", "--token-stdin"}, {{"QLM_STANDIN_PAIR_APPROVE_SECS", "0"}});
  int port = start_ready(core);
  ASSERT_GT(port, 0);

  // Sent without a body, as the panel does when it does not renew.
  auto started = http(port, "POST", "/v1/pair/start", kToken);
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200) << started->body;
  Json code = Json::parse(started->body);
  EXPECT_EQ(code["user_code"].get<std::string>().size(), 8u);
  EXPECT_EQ(code["verification_uri"],
            "https://app.quillmarsh.com/desktop/pair?code=" + code["user_code"].get<std::string>());

  auto status = http(port, "GET", "/v1/status", kToken);
  ASSERT_TRUE(status);
  EXPECT_EQ(Json::parse(status->body)["state"], "online");
  auto events = http(port, "GET", "/v1/events/recent?limit=50", kToken);
  ASSERT_TRUE(events);
  Json list = Json::parse(events->body);
  ASSERT_TRUE(list.is_array());
  ASSERT_GE(list.size(), 2u);
  for (std::size_t i = 1; i < list.size(); ++i) EXPECT_GT(list[i]["id"], list[i - 1]["id"]);

  auto bye = http(port, "POST", "/v1/shutdown", kToken);
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->status, 200);
  EXPECT_EQ(core.wait_exit(5s), 0);  // stdin is still open
}

TEST(StandinCore, RefusesBadArgumentsAndBadTokenLines) {
  struct Case {
    std::vector<std::string> args;
    std::string stdin_text;
    int exit_code;
  };
  const std::string hex(64, 'a');
  const std::vector<Case> cases = {
      {{}, "", 2},
      {{"serve"}, "", 2},
      {{"--token-stdin", "serve"}, "", 2},
      {{"serve", "--token-stdin", "--verbose"}, "", 2},
      {{"serve", "--token-stdin", "--api-base"}, "", 2},
      {{"serve", "--token-stdin"}, "", 3},
      {{"serve", "--token-stdin"}, "{\"token\":\"" + hex + "\"}", 3},  // no line feed
      {{"serve", "--token-stdin"}, "{\"token\":\"" + std::string(64, 'A') + "\"}\n", 3},
      {{"serve", "--token-stdin"}, "{\"token\":\"" + hex.substr(1) + "\"}\n", 3},
      {{"serve", "--token-stdin"}, "{\"token\": \"" + hex + "\"}\n", 3},
  };
  for (const auto& c : cases) {
    Child core(c.args, {});
    ASSERT_TRUE(core.started());
    if (!c.stdin_text.empty()) core.write_stdin(c.stdin_text);
    core.close_stdin();
    EXPECT_EQ(core.wait_exit(5s), c.exit_code) << ::testing::PrintToString(c.args) << " "
                                               << c.stdin_text;
    EXPECT_FALSE(core.read_line(100ms)) << "no readiness expected";
  }
}

}  // namespace
