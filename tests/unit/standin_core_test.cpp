// The stand-in core (bin/qlm-core) as a child process: its process protocol,
// its data sets and clock, and the controls tests script it with.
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
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_support.h"

// Tests run the qlm-core binary as a child process and talk to it over loopback HTTP. Child spawns
// it with piped stdin and stdout and a filtered environment. start_ready writes the token line and
// reads the readiness line to learn the port. The http and api helpers then send one request per
// connection. Tests set the core up through QLM_ environment variables, and several then move its
// clock, connection state, events, scripted answers and settings through /standin/ routes before
// checking the /v1/ answers. Closing stdin or POST /v1/shutdown ends the process, and Child's
// destructor kills and reaps whatever still runs.
extern char** environ;

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// 64 lowercase hex characters, the shape the token-line cases below require: 63 characters or
// uppercase letters make the core exit with 3.
const std::string kToken(64, 'c');

// status holds the three digits after "HTTP/1.1 ", and body holds the raw bytes after the blank
// line that ends the head.
struct HttpAnswer {
  int status = 0;
  std::string body;
};

// Connects and sends one request; the socket, or -1.
int send_request(int port, const std::string& method, const std::string& path,
                 const std::optional<std::string>& token,
                 const std::optional<std::string>& body = std::nullopt) {
  // SOCK_CLOEXEC keeps this socket out of cores spawned later by posix_spawn.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The five-second receive timeout bounds each recv in read_answer, so a core that never answers
  // ends the read loop instead of blocking the test.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Always loopback; the port comes from the core's readiness line.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // Connection: close makes the core end the connection after its answer, which is the only way
  // read_answer knows the answer is complete.
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (token) req += "Authorization: Bearer " + *token + "\r\n";
  // The JSON headers go out only when a body is given, so an empty body string still sends
  // Content-Length: 0 while no body sends neither header.
  if (body) {
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) +
           "\r\n";
  }
  req += "\r\n" + body.value_or("");
  // MSG_NOSIGNAL turns a connection the core already closed into an error return instead of a
  // SIGPIPE to the test process; a short send counts as failure.
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads the answer until the core closes the connection; nothing when the
// connection ends without an HTTP answer.
std::optional<HttpAnswer> read_answer(int fd) {
  std::string raw;
  char buf[8192];
  for (;;) {
    // n <= 0 covers the orderly close, an error and the five-second timeout alike, so a dropped or
    // hung connection ends here with whatever arrived.
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto head_end = raw.find("\r\n\r\n");
  // An empty read, as after a dropped connection, fails the prefix check and yields nothing; so
  // does a head with no blank line after it.
  if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || head_end == std::string::npos) return std::nullopt;
  // For "HTTP/1.1 401 Unauthorized" the three characters from index 9 are "401".
  return HttpAnswer{std::stoi(raw.substr(9, 3)), raw.substr(head_end + 4)};
}

// Minimal HTTP/1.1 client: one request per connection, read until close.
std::optional<HttpAnswer> http(int port, const std::string& method, const std::string& path,
                               const std::optional<std::string>& token,
                               const std::optional<std::string>& body = std::nullopt) {
  // A failed connect or send reads the same as a connection closed without an answer.
  int fd = send_request(port, method, path, token, body);
  if (fd < 0) return std::nullopt;
  return read_answer(fd);
}

// Whether an answer starts arriving within the wait.
bool answer_arrives(int fd, std::chrono::milliseconds wait) {
  // Only polls and reads nothing, so the socket can still be passed to read_answer afterwards; a
  // closed connection also counts as arriving.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

// Owns a spawned qlm-core with its stdin and stdout piped to the test and its stderr sent to
// /dev/null, keeping the pid and both parent pipe ends until destruction.
class Child {
 public:
  Child(std::vector<std::string> args, const std::map<std::string, std::string>& env_overrides) {
    int in[2], out[2];
    // Without both pipes the constructor returns with pid_ at -1, so started() is false and no
    // descriptor is stored.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      // Drops every inherited QLM_ variable so that only env_overrides configure the core; other
      // variables pass through.
      if (entry.rfind("QLM_", 0) != 0) env.push_back(entry);
    }
    for (const auto& [k, v] : env_overrides) env.push_back(k + "=" + v);

    std::string bin = std::string(QLM_BIN_DIR) + "/qlm-core";
    // argv[0] is the binary path itself.
    args.insert(args.begin(), bin);
    std::vector<char*> argv, envp;
    // The pointers refer into args and env, which outlive the posix_spawn call below.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 gives the child stdin from the read end of one pipe and stdout from the write end of
    // the other; the duplicated descriptors lose O_CLOEXEC while the originals close at exec.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // On failure pid_ is -1; the pipes still exist and are closed by close_stdin and the
    // destructor.
    if (posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The parent keeps the write end of stdin and the read end of stdout; closing the child's ends
    // above lets the core see end of input on close_stdin and lets reads of stdout see end of file
    // once the core exits.
    stdin_ = in[1];
    stdout_ = out[0];
  }

  // Closes stdin first, then stdout, and kills and reaps only when wait_exit has not already
  // reaped the process.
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
    // An ASSERT inside a helper returns from the helper only; the calling test goes on after the
    // recorded failure.
    ASSERT_EQ(::write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  void close_stdin() {
    // Safe to call twice: the descriptor is set to -1 after the close, and the destructor calls
    // this again.
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // The first stdout line, or nothing when none comes within the limit.
  std::optional<std::string> read_line(std::chrono::milliseconds limit) {
    // One deadline bounds the whole line, not each byte.
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string line;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Each wait uses only the milliseconds left, so a core writing one byte at a time cannot
      // stretch the limit.
      pollfd p{stdout_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return std::nullopt;
      char c;
      // Reading one byte at a time consumes nothing past the line feed; end of file or an error
      // drops any partial line.
      if (::read(stdout_, &c, 1) != 1) return std::nullopt;
      if (c == '\n') return line;
      line.push_back(c);
    }
  }

  // The exit code, or nothing when the process still runs after the limit.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    // Polls waitpid without blocking every 20 ms until the deadline, and caches the code so later
    // calls return it without another waitpid.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!exit_code_) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        // A signal death maps to 128 plus the signal number, so SIGKILL (9) reads as 137.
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
  // Stays -1 unless posix_spawn succeeded; started() and the destructor test it.
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  // Set once the process is reaped; the destructor then skips kill and waitpid.
  std::optional<int> exit_code_;
};

// Starts a core with the token line written and gives its announced port.
int start_ready(Child& core) {
  EXPECT_TRUE(core.started());
  // A compact JSON object with a trailing line feed: the refused cases below show that a missing
  // line feed or a space after the colon makes the core exit with 3.
  core.write_stdin("{\"token\":\"" + kToken + "\"}\n");
  // The readiness line must be the first stdout line.
  auto line = core.read_line(qlm::test::kWaitLimit);
  if (!line) {
    ADD_FAILURE() << "no readiness line";
    return -1;
  }
  const std::string marker = "QLM-CORE-READY ";
  EXPECT_EQ(line->rfind(marker, 0), 0u) << *line;
  // Parsed with exceptions off, so a malformed line becomes a failed expectation rather than a
  // thrown exception.
  Json ready = Json::parse(line->substr(marker.size()), nullptr, false);
  EXPECT_TRUE(ready.is_object()) << *line;
  if (!ready.is_object()) return -1;
  EXPECT_EQ(ready.value("event", ""), "ready");
  // The readiness line must not echo the token back.
  EXPECT_FALSE(ready.contains("token"));
  // -1 on every failure path, so each caller's ASSERT_GT(port, 0) stops the test.
  return ready.value("port", -1);
}

// One request that must be answered; the answer's status and JSON body.
struct Api {
  int status = 0;
  // Parsed with exceptions off, so a body that is not JSON shows up as a discarded value.
  Json body;
};

// The client token is used by default; a missing answer records a failure and returns status 0
// with a null body, so later checks fail rather than reuse stale data.
Api api(int port, const std::string& method, const std::string& path,
        const std::optional<Json>& body = std::nullopt, const std::string& token = kToken) {
  auto answer = http(port, method, path, token,
                     body ? std::optional<std::string>(body->dump()) : std::nullopt);
  if (!answer) {
    ADD_FAILURE() << method << " " << path << ": no answer";
    return {};
  }
  return {answer->status, Json::parse(answer->body, nullptr, false)};
}

// Events come back oldest first, so limit=1 gives a one-element array holding the newest one.
Json newest_event(int port) { return api(port, "GET", "/v1/events/recent?limit=1").body.at(0); }

// The last two digits of the fixed ids of the "full" data set.
std::string id_tail(const Json& id) { return id.get<std::string>().substr(34); }

// A paired core with the full data set and its clock fixed at 10:00 +08:00, that is 02:00Z, with
// TZ set so the core counts local days in that zone.
const std::map<std::string, std::string> kFullAtTen = {
    {"QLM_STANDIN_PAIRED", "1"},
    {"QLM_STANDIN_SCENARIO", "full"},
    {"QLM_STANDIN_NOW", "2025-03-14T10:00:00+08:00"},
    {"TZ", "Asia/Shanghai"},
};

TEST(StandinCore, AnswersOnlyWithItsTokenAndStopsWhenStdinCloses) {
  // No QLM_STANDIN_PAIRED is set, so the core must report itself unpaired.
  Child core({"serve", "--token-stdin"}, {{"QLM_APP_VERSION", "0.3.6"}});
  int port = start_ready(core);
  ASSERT_GT(port, 0);

  // No token, a wrong token of the right length, one character short and one extra character must
  // each get 401 with code unauthorized.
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

  // The end of stdin alone must make the core exit with 0.
  core.close_stdin();
  EXPECT_EQ(core.wait_exit(qlm::test::kWaitLimit), 0);
}

TEST(StandinCore, PairingTurnsTheStatusOnlineAndShutdownEndsIt) {
  // Approval after 0 seconds lets the pair start flip the status to online at once.
  Child core({"serve", "--token-stdin"}, {{"QLM_STANDIN_PAIR_APPROVE_SECS", "0"}});
  int port = start_ready(core);
  ASSERT_GT(port, 0);

  // Sent without a body, as the panel does when it does not renew.
  auto started = http(port, "POST", "/v1/pair/start", kToken);
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200) << started->body;
  Json code = Json::parse(started->body);
  // An eight-character code, appended to the verification URI as its code parameter.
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
  // Event ids rise strictly in the listed order.
  for (std::size_t i = 1; i < list.size(); ++i) EXPECT_GT(list[i]["id"], list[i - 1]["id"]);

  auto bye = http(port, "POST", "/v1/shutdown", kToken);
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->status, 200);
  EXPECT_EQ(core.wait_exit(qlm::test::kWaitLimit), 0);  // stdin is still open
}

TEST(StandinCore, RefusesBadArgumentsAndBadTokenLines) {
  struct Case {
    std::vector<std::string> args;
    std::string stdin_text;
    int exit_code;
    std::map<std::string, std::string> env = {};
  };
  // The token-line cases build on this valid shape and break it one way each.
  const std::string hex(64, 'a');
  // Exit code 2 marks bad arguments or bad QLM_ settings, before any token is read; 3 marks a
  // token line that is absent or malformed.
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
      {{"serve", "--token-stdin"}, "", 2, {{"QLM_STANDIN_SCENARIO", "busy"}}},
      {{"serve", "--token-stdin"}, "", 2, {{"QLM_STANDIN_NOW", "2025-03-14 10:00:00"}}},
      {{"serve", "--token-stdin"}, "", 2, {{"QLM_STANDIN_NOW", "2025-03-14T10:00:00"}}},
      {{"serve", "--token-stdin"}, "", 2, {{"QLM_STANDIN_LOGIN_OUTCOME", "maybe"}}},
  };
  for (const auto& c : cases) {
    Child core(c.args, c.env);
    ASSERT_TRUE(core.started());
    if (!c.stdin_text.empty()) core.write_stdin(c.stdin_text);
    // Stdin always closes, so a core that waits for the token line sees end of input.
    core.close_stdin();
    EXPECT_EQ(core.wait_exit(qlm::test::kWaitLimit), c.exit_code) << ::testing::PrintToString(c.args) << " "
                                               << c.stdin_text;
    // After exit, stdout reaches end of file at once, so nothing here means no readiness line was
    // printed.
    EXPECT_FALSE(core.read_line(100ms)) << "no readiness expected";
  }
}

TEST(StandinCore, FullDataSetHoldsEveryStateAroundTheDayAndWeekBoundaries) {
  Child core({"serve", "--token-stdin"}, kFullAtTen);
  int port = start_ready(core);
  ASSERT_GT(port, 0);

  // Deadlines and finish times are offsets from the injected clock, so they
  // come out exactly; 02:00Z is 10:00 in Shanghai, midnight there is 16:00Z.
  struct TaskRow {
    std::string tail, state, deadline;
    bool named;
  };
  // For example, task 01's deadline of 02:15Z is 15 minutes after the 02:00Z clock; task 04 has no
  // account_name, yet every row still carries an account_id.
  const std::vector<TaskRow> want_tasks = {
      {"01", "waiting_for_you", "2025-03-14T02:15:00.000Z", true},
      {"02", "human_verification", "2025-03-14T02:05:00.000Z", true},
      {"03", "running", "2025-03-14T04:00:00.000Z", true},
      {"04", "queued", "2025-03-14T05:00:00.000Z", false},
      {"05", "queued", "2025-03-14T07:00:00.000Z", true},
  };
  Json tasks = api(port, "GET", "/v1/tasks").body["tasks"];
  // The tasks must come back in this order, checked row by row.
  ASSERT_EQ(tasks.size(), want_tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    EXPECT_EQ(id_tail(tasks[i]["job_id"]), want_tasks[i].tail);
    EXPECT_EQ(tasks[i]["state"], want_tasks[i].state) << i;
    EXPECT_EQ(tasks[i]["deadline_at"], want_tasks[i].deadline) << i;
    EXPECT_EQ(tasks[i].contains("account_name"), want_tasks[i].named) << i;
    EXPECT_TRUE(tasks[i]["account_id"].is_string()) << i;
  }

  Json status = api(port, "GET", "/v1/status").body;
  EXPECT_EQ(status["state"], "online");
  EXPECT_EQ(status["tray"], "red");  // an expired login bound here
  ASSERT_EQ(status["attention"].size(), 1u);
  EXPECT_EQ(status["attention"][0]["code"], "login_expired");
  ASSERT_EQ(status["waiting_for_you"].size(), 2u);
  EXPECT_EQ(status["waiting_for_you"][0]["kind"], "assisted_publish");
  // The assisted-publish wait refers to task 01 and carries its deadline.
  EXPECT_EQ(status["waiting_for_you"][0]["deadline_at"], want_tasks[0].deadline);
  EXPECT_EQ(status["waiting_for_you"][1]["kind"], "human_verification_slider");

  // Whole local days: seven days back reaches past the exact 7 x 24 h line
  // (the panel drops "20" itself); one day back starts at yesterday's midnight.
  struct ResultRow {
    std::string tail, outcome, finished;
  };
  const std::vector<ResultRow> week = {
      {"11", "succeeded", "2025-03-14T01:55:00.000Z"},
      {"12", "failed", "2025-03-14T01:20:00.000Z"},
      {"13", "success", "2025-03-13T16:00:00.000Z"},
      {"14", "manual_required", "2025-03-13T15:59:59.000Z"},
      {"15", "cancelled", "2025-03-12T02:00:00.000Z"},
      {"16", "canceled", "2025-03-11T02:00:00.000Z"},
      {"17", "manual", "2025-03-10T02:00:00.000Z"},
      {"18", "timeout", "2025-03-09T02:00:00.000Z"},
      {"19", "succeeded", "2025-03-07T02:00:00.000Z"},
      {"20", "failed", "2025-03-07T01:59:59.000Z"},
  };
  // With the clock at 10:00 local, one day back starts at midnight local the day before: row 14 at
  // 23:59:59 local that day is in, row 15 at 10:00 local one day earlier is out, so 4 rows. Seven
  // days back keeps row 20 at 09:59:59 local, a second inside the 7 x 24 h line at 02:00Z.
  for (const auto& [days, count] : std::vector<std::pair<std::string, std::size_t>>{
           {"7", week.size()}, {"1", 4}}) {
    Json results = api(port, "GET", "/v1/results?days=" + days).body["results"];
    ASSERT_EQ(results.size(), count) << days;
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_EQ(id_tail(results[i]["job_id"]), week[i].tail) << days;
      EXPECT_EQ(results[i]["outcome"], week[i].outcome) << days;
      EXPECT_EQ(results[i]["finished_at"], week[i].finished) << days;
    }
  }

  // Each account becomes a (local_login, binding) pair, and other-device bindings get "+name" when
  // they carry a device name, so both named and unnamed other-device accounts must exist.
  std::set<std::pair<std::string, std::string>> logins;
  Json accounts = api(port, "GET", "/v1/accounts").body["accounts"];
  for (const auto& a : accounts) {
    std::string binding = a["binding"];
    if (binding == "other_device") binding += a["bound_device_name"].is_string() ? "+name" : "";
    logins.insert({a["local_login"], binding});
  }
  for (const auto& want : std::vector<std::pair<std::string, std::string>>{
           {"logged_in", "this_device"},
           {"expiring", "this_device"},
           {"expired", "this_device"},
           {"missing", "none"},
           {"logging_in", "none"},
           {"checking", "this_device"},
           {"unknown", "this_device"},
           {"logged_in", "other_device+name"},
           {"logged_in", "other_device"}}) {
    EXPECT_TRUE(logins.count(want)) << want.first << " " << want.second;
  }

  // More than one poll's worth of events, oldest first, of every kind.
  Json events = api(port, "GET", "/v1/events/recent?limit=500").body;
  // More than the 50 a limit=50 page would give.
  ASSERT_GT(events.size(), 50u);
  std::set<std::string> kinds;
  for (std::size_t i = 0; i < events.size(); ++i) {
    kinds.insert(events[i]["event"].get<std::string>());
    if (i > 0) {
      EXPECT_GT(events[i]["id"], events[i - 1]["id"]);
      // Timestamps may repeat, but ids must rise strictly.
      EXPECT_GE(events[i]["ts"], events[i - 1]["ts"]);
    }
  }
  for (const char* kind :
       {"job_received", "job_finished", "job_cancelled", "assisted_publish_waiting",
        "assisted_publish_confirmed", "assisted_publish_timeout", "human_verification_required",
        "human_verification_resolved", "human_verification_timeout", "login_started",
        "login_finished", "login_check", "revoked", "update_required", "status", "heartbeat"}) {
    EXPECT_TRUE(kinds.count(kind)) << kind;
  }
}

TEST(StandinCore, ControlsMoveTheClockAndTheStatus) {
  Child core({"serve", "--token-stdin"}, kFullAtTen);
  int port = start_ready(core);
  ASSERT_GT(port, 0);

  // A refused control changes nothing, also in the members it did accept.
  auto refused = api(port, "POST", "/standin/control", Json{{"connection", "offline"}, {"x", 1}});
  // The unknown member "x" refuses the whole body, so the accepted "offline" is not applied
  // either.
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(api(port, "GET", "/v1/status").body["state"], "online");

  // Publish windows run out on the model's clock.
  Json moved = api(port, "POST", "/standin/control", Json{{"advance_ms", 300000}}).body;
  EXPECT_EQ(moved["now"], "2025-03-14T02:05:00.000Z");
  EXPECT_EQ(moved["frozen"], true);
  Json timeout = newest_event(port);
  EXPECT_EQ(timeout["event"], "human_verification_timeout");
  EXPECT_EQ(timeout["notify"], true);
  EXPECT_EQ(api(port, "GET", "/v1/status").body["waiting_for_you"].size(), 1u);
  // Ten more minutes reach 02:15Z, task 01's publish deadline; both tasks then top the one-day
  // results, newest first.
  api(port, "POST", "/standin/control", Json{{"advance_ms", 600000}});
  Json results = api(port, "GET", "/v1/results?days=1").body["results"];
  ASSERT_GE(results.size(), 2u);
  EXPECT_EQ(id_tail(results[0]["job_id"]), "01");
  EXPECT_EQ(results[0]["outcome"], "manual_required");
  EXPECT_EQ(results[0]["finished_at"], "2025-03-14T02:15:00.000Z");
  EXPECT_EQ(id_tail(results[1]["job_id"]), "02");
  EXPECT_EQ(results[1]["outcome"], "failed");
  EXPECT_EQ(newest_event(port)["event"], "assisted_publish_timeout");

  struct Step {
    std::string action;  // a control body, "pause" or "resume"
    std::string state, tray;
    bool paused, update_required;
  };
  // Each row is applied in turn and the status checked after it: offline stays offline when
  // paused, online while paused reads as paused, update_required outranks online, and a revoke
  // reads as revoked although the connection is set online.
  const std::vector<Step> steps = {
      {R"({"connection":"offline"})", "offline", "grey", false, false},
      {"pause", "offline", "grey", true, false},
      {R"({"connection":"online"})", "paused", "red", true, false},
      {R"({"connection":"connecting"})", "connecting", "grey", true, false},
      {"resume", "connecting", "grey", false, false},
      {R"({"connection":"online","update_required":true})", "update_required", "red", false, true},
      {R"({"update_required":false,"connection":"stopping"})", "stopping", "grey", false, false},
      {R"({"connection":"online","revoke":true})", "revoked", "grey", false, false},
  };
  for (const auto& step : steps) {
    // Pause and resume go through the client's own /v1 routes; the other rows are control bodies.
    if (step.action == "pause" || step.action == "resume")
      EXPECT_EQ(api(port, "POST", "/v1/" + step.action).status, 200);
    else
      EXPECT_EQ(api(port, "POST", "/standin/control", Json::parse(step.action)).status, 200);
    Json s = api(port, "GET", "/v1/status").body;
    EXPECT_EQ(s["state"], step.state) << step.action;
    EXPECT_EQ(s["tray"], step.tray) << step.action;
    EXPECT_EQ(s["paused"], step.paused) << step.action;
    EXPECT_EQ(s["update_required"], step.update_required) << step.action;
  }
  Json revoked = newest_event(port);
  EXPECT_EQ(revoked["event"], "revoked");
  EXPECT_EQ(revoked["notify"], true);
  // After the revoke no task is listed.
  EXPECT_TRUE(api(port, "GET", "/v1/tasks").body["tasks"].empty());
}

TEST(StandinCore, ScanLoginsEndAsScripted) {
  Child core({"serve", "--token-stdin"},
             {{"QLM_STANDIN_PAIRED", "1"}, {"QLM_STANDIN_LOGIN_SECS", "0"}});
  int port = start_ready(core);
  ASSERT_GT(port, 0);
  // Both routes address the same account, one through the client API and one through the control.
  const std::string weibo = "/v1/accounts/5e7a9c1b-2d4f-4a6e-b8c0-1e3f5a7b9d2c";
  const std::string control = "/standin/accounts/5e7a9c1b-2d4f-4a6e-b8c0-1e3f5a7b9d2c";

  struct Case {
    std::string outcome;
    bool rebind;
    std::string status;  // of login-status afterwards
    std::optional<std::string> code;
    std::string local_login, binding;
  };
  const std::vector<Case> cases = {
      {"ok", false, "succeeded", std::nullopt, "logged_in", "this_device"},
      {"fail", false, "failed", "qr_expired", "missing", "none"},
      {"bound_elsewhere", false, "failed", "bound_elsewhere", "missing", "other_device"},
      {"bound_elsewhere", true, "succeeded", std::nullopt, "logged_in", "this_device"},
      {"never", false, "pending", std::nullopt, "logging_in", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome + (c.rebind ? " rebind" : ""));
    // Each case first resets the account to no local login and no binding, then scripts how the
    // next login ends.
    api(port, "POST", control,
        Json{{"local_login", "missing"}, {"binding", "none"}, {"login_outcome", c.outcome}});
    auto started = api(port, "POST", weibo + "/login", Json{{"rebind", c.rebind}});
    ASSERT_EQ(started.status, 200) << started.body;
    Json login = api(port, "GET", weibo + "/login-status").body;
    EXPECT_EQ(login["status"], c.status);
    EXPECT_EQ(login["local_login"], c.local_login);
    Json account, accounts = api(port, "GET", "/v1/accounts").body["accounts"];
    // The account is picked out by its display name.
    for (const auto& a : accounts)
      if (a["display_name"] == "青石文化微博") account = a;
    EXPECT_EQ(account["binding"], c.binding);
    Json last = newest_event(port);
    // A login that never ends leaves login_started as the newest event, with no login_finished to
    // check.
    if (c.status == "pending") {
      EXPECT_EQ(last["event"], "login_started");
      continue;
    }
    EXPECT_EQ(last["event"], "login_finished");
    EXPECT_EQ(last["account_id"], "5e7a9c1b-2d4f-4a6e-b8c0-1e3f5a7b9d2c");
    EXPECT_EQ(last["ok"], !c.code.has_value());
    // The code member is present only on a failed login, and it must match the scripted failure
    // code.
    EXPECT_EQ(last.contains("code") ? std::optional<std::string>(last["code"]) : std::nullopt,
              c.code);
    EXPECT_TRUE(last["message"].is_string());
  }
  // The login that never ends by itself is cancelled.
  EXPECT_EQ(api(port, "POST", weibo + "/login/cancel", Json::object()).body["cancelled"], true);
  EXPECT_EQ(api(port, "GET", weibo + "/login-status").body["local_login"], "missing");
}

TEST(StandinCore, EventsAreAddedInBulkAndStartAgainAfterAClear) {
  Child core({"serve", "--token-stdin"},
             {{"QLM_STANDIN_PAIRED", "1"}, {"QLM_STANDIN_SCENARIO", "empty"}});
  int port = start_ready(core);
  ASSERT_GT(port, 0);
  // Each {n} is filled with the event's 1-based number within the batch.
  Json tmpl = {{"event", "job_finished"}, {"platform", "douyin"}, {"account_name", "号{n}"},
               {"message", "第{n}条"},    {"outcome", "failed"},  {"notify", true}};
  Json added = api(port, "POST", "/standin/events", Json{{"event", tmpl}, {"count", 60}}).body;
  std::int64_t last = added["last_id"];
  // The 60 events get consecutive ids.
  EXPECT_EQ(last - added["first_id"].get<std::int64_t>(), 59);

  Json page = api(port, "GET", "/v1/events/recent?limit=50").body;
  ASSERT_EQ(page.size(), 50u);
  // A page of 50 holds the newest 50 of the 60, oldest first, so it starts at the 11th event, id
  // last - 49.
  EXPECT_EQ(page[0]["id"], last - 49);
  EXPECT_EQ(page[0]["message"], "第11条");
  EXPECT_EQ(page[49]["account_name"], "号60");
  EXPECT_EQ(page[49]["notify"], true);

  EXPECT_EQ(api(port, "DELETE", "/standin/events").status, 200);
  EXPECT_TRUE(api(port, "GET", "/v1/events/recent?limit=50").body.empty());
  Json one = {{"event", "status"}, {"state_label", "重新开始"}, {"ts", "2025-03-14T02:00:00.000Z"}};
  // After the clear, ids start again at 1 and a given ts is kept as written.
  api(port, "POST", "/standin/events", Json{{"events", Json::array({one})}});
  Json restarted = newest_event(port);
  EXPECT_EQ(restarted["id"], 1);
  EXPECT_EQ(restarted["ts"], "2025-03-14T02:00:00.000Z");

  // Refused: a count above 1000, an events entry that is not an object, an unknown member, and a
  // body with neither event nor events.
  for (const auto& bad : {Json{{"event", tmpl}, {"count", 1001}}, Json{{"events", Json::array({1})}},
                          Json{{"event", tmpl}, {"extra", true}}, Json::object()}) {
    EXPECT_EQ(api(port, "POST", "/standin/events", bad).status, 400) << bad;
  }
}

// The stream runs on the model's clock: a frozen clock moved by hand gives
// exact counts and times.
TEST(StandinCore, EventStreamAddsOneEventPerPeriodOfTheClock) {
  Child core({"serve", "--token-stdin"}, {{"QLM_STANDIN_PAIRED", "1"},
                                          {"QLM_STANDIN_SCENARIO", "empty"},
                                          {"QLM_STANDIN_NOW", "2025-03-14T10:00:00+08:00"}});
  int port = start_ready(core);
  ASSERT_GT(port, 0);
  // 50 and 3600001 are refused, as are a negative, a fraction, a string and null, while 2000 and 0
  // are accepted further down.
  for (const Json& bad : {Json(50), Json(3600001), Json(-1), Json(1.5), Json("2000"), Json()}) {
    EXPECT_EQ(api(port, "POST", "/standin/control", Json{{"event_every_ms", bad}}).status, 400) << bad;
  }
  // At most 1000 events per read.
  auto recent = [port] { return api(port, "GET", "/v1/events/recent?limit=1000").body; };
  auto advance = [port](std::int64_t ms) {
    ASSERT_EQ(api(port, "POST", "/standin/control", Json{{"advance_ms", ms}}).status, 200);
  };
  // The empty data set may still seed events, so counts are taken relative to this.
  const std::size_t before = recent().size();
  ASSERT_EQ(api(port, "POST", "/standin/control", Json{{"event_every_ms", 2000}}).status, 200);
  // One millisecond short of the first 2000 ms period adds nothing.
  advance(1999);
  EXPECT_EQ(recent().size(), before);

  // Four periods: the four kinds of the cycle, each at its own time.
  advance(1);
  // 1 + 6000 ms completes the periods ending at 2000, 4000, 6000 and 8000 ms, so four events.
  advance(6000);
  Json events = recent();
  ASSERT_EQ(events.size(), before + 4);
  struct Expected {
    const char* event;
    const char* ts;
    Json outcome;
  };
  // Each event's ts is the end of its period after 02:00Z, two seconds apart.
  const std::vector<Expected> cycle = {
      {"job_received", "2025-03-14T02:00:02.000Z", nullptr},
      {"job_finished", "2025-03-14T02:00:04.000Z", "succeeded"},
      {"login_check", "2025-03-14T02:00:06.000Z", nullptr},
      {"job_finished", "2025-03-14T02:00:08.000Z", "failed"},
  };
  for (std::size_t i = 0; i < cycle.size(); ++i) {
    const Json& e = events[before + i];
    EXPECT_EQ(e["event"], cycle[i].event) << e;
    EXPECT_EQ(e["ts"], cycle[i].ts) << e;
    EXPECT_EQ(e.value("outcome", Json()), cycle[i].outcome) << e;
    EXPECT_EQ(e["notify"], false) << e;
    if (i > 0) {
      EXPECT_EQ(e["id"], events[before + i - 1]["id"].get<std::int64_t>() + 1);
    }
  }
  EXPECT_EQ(events[before]["title"], "事件流第 1 条");

  // A long jump of the clock leaves the newest the log holds, numbered on.
  advance(2000ll * 5000);
  events = recent();
  ASSERT_EQ(events.size(), 1000u);
  EXPECT_EQ(events.back()["title"], "事件流第 5004 条");
  EXPECT_EQ(events.back()["ts"], "2025-03-14T04:46:48.000Z");

  // Zero turns the stream off, so a further minute adds no event.
  ASSERT_EQ(api(port, "POST", "/standin/control", Json{{"event_every_ms", 0}}).status, 200);
  const Json last = newest_event(port);
  advance(60000);
  EXPECT_EQ(newest_event(port)["id"], last["id"]);
}

// The code's lifetime: 600 s unless set, none at 0.
TEST(StandinCore, PairingCodesExpireAfterTheirLifetimeOrNever) {
  struct Case {
    std::optional<std::string> secs;
    Json expires_at;
    std::int64_t lives_ms;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "2025-03-14T02:10:00.000Z", 600000},
      {"60", "2025-03-14T02:01:00.000Z", 60000},
      {"0", nullptr, 86400000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secs.value_or("unset"));
    // Approval after 86400 s keeps pairing pending through every case's lifetime, so only expiry
    // can change its state.
    std::map<std::string, std::string> env = {{"QLM_STANDIN_NOW", "2025-03-14T10:00:00+08:00"},
                                              {"QLM_STANDIN_PAIR_APPROVE_SECS", "86400"}};
    if (c.secs) env["QLM_STANDIN_PAIR_CODE_SECS"] = *c.secs;
    Child core({"serve", "--token-stdin"}, env);
    int port = start_ready(core);
    ASSERT_GT(port, 0);
    auto started = api(port, "POST", "/v1/pair/start", Json::object());
    ASSERT_EQ(started.status, 200) << started.body;
    EXPECT_EQ(started.body["expires_at"], c.expires_at);
    EXPECT_EQ(api(port, "GET", "/v1/pair").body["expires_at"], c.expires_at);

    // One millisecond short of the lifetime the code is still pending; the last millisecond
    // expires it unless it has no lifetime.
    api(port, "POST", "/standin/control", Json{{"advance_ms", c.lives_ms - 1}});
    EXPECT_EQ(api(port, "GET", "/v1/pair").body["state"], "pending");
    api(port, "POST", "/standin/control", Json{{"advance_ms", 1}});
    EXPECT_EQ(api(port, "GET", "/v1/pair").body["state"], c.expires_at.is_null() ? "pending" : "expired");
  }
}

TEST(StandinCore, ScriptedAnswersHangDropAndFail) {
  qlm::TempDir dir;
  auto port_file = dir.path() / "core.port";
  Child core({"serve", "--token-stdin"}, {{"QLM_STANDIN_CONTROL_TOKEN", "control-secret"},
                                          {"QLM_STANDIN_PORT_FILE", port_file.string()},
                                          {"QLM_STANDIN_MODE", "garbage"}});
  int port = start_ready(core);
  ASSERT_GT(port, 0);
  int written = 0;
  // The port file must hold the announced port.
  std::ifstream(port_file) >> written;
  EXPECT_EQ(written, port);

  // Controls answer JSON with either token, whatever the mode does to the
  // core's own answers; the control token opens nothing else.
  const std::string error_rule = R"({"path":"/v1/status","method":"GET","answer":"error","times":1})";
  auto by_control = http(port, "POST", "/standin/answers", "control-secret", error_rule);
  ASSERT_TRUE(by_control);
  EXPECT_EQ(Json::parse(by_control->body)["rules"], 1);
  // The control token opens no /v1 route, and the control routes refuse a request without a token.
  EXPECT_EQ(http(port, "GET", "/v1/tasks", "control-secret")->status, 401);
  EXPECT_EQ(http(port, "POST", "/standin/control", std::nullopt, "{}")->status, 401);

  auto failed = api(port, "GET", "/v1/status");
  // The scripted error answers 500 with code internal.
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body["error"]["code"], "internal");
  auto again = http(port, "GET", "/v1/status", kToken);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);  // used up; garbage mode answers HTML
  EXPECT_EQ(again->body.rfind("<html>", 0), 0u);

  api(port, "POST", "/standin/answers", Json{{"path", "/v1/status"}, {"answer", "drop"}});
  // The drop rule closes /v1/status without an answer but leaves /v1/tasks alone.
  EXPECT_FALSE(http(port, "GET", "/v1/status", kToken));
  EXPECT_EQ(http(port, "GET", "/v1/tasks", kToken)->status, 200);

  // A hung request is answered once the rules are cleared.
  api(port, "POST", "/standin/answers", Json{{"answer", "hang"}});
  int hung = send_request(port, "GET", "/v1/tasks", kToken);
  ASSERT_GE(hung, 0);
  EXPECT_FALSE(answer_arrives(hung, 300ms));
  // The control DELETE is answered although the hang rule holds, and clearing the rules releases
  // the waiting request.
  EXPECT_EQ(api(port, "DELETE", "/standin/answers").status, 200);
  auto released = read_answer(hung);
  ASSERT_TRUE(released);
  EXPECT_EQ(released->status, 200);

  // Refused: an unknown answer kind, a rule on /standin/ paths, and an error rule with a 200
  // status.
  for (const auto& bad : {Json{{"answer", "explode"}}, Json{{"path", "/standin/"}, {"answer", "drop"}},
                          Json{{"answer", "error"}, {"status", 200}}}) {
    EXPECT_EQ(api(port, "POST", "/standin/answers", bad).status, 400) << bad;
  }
}

TEST(StandinCore, ModesThatStopAnswering) {
  struct Case {
    std::string mode;
    std::optional<int> status;  // of GET /v1/status; none: no answer
  };
  for (const auto& c : std::vector<Case>{{"status-500", 500}, {"drop-after-ms", std::nullopt}}) {
    Child core({"serve", "--token-stdin"},
               {{"QLM_STANDIN_MODE", c.mode}, {"QLM_STANDIN_DELAY_MS", "0"}});
    int port = start_ready(core);
    ASSERT_GT(port, 0);
    auto status = http(port, "GET", "/v1/status", kToken);
    // status-500 answers 500; drop-after-ms gives no answer at all.
    EXPECT_EQ(status ? std::optional<int>(status->status) : std::nullopt, c.status) << c.mode;
    // The core still runs and obeys the end of its input.
    core.close_stdin();
    EXPECT_EQ(core.wait_exit(qlm::test::kWaitLimit), 0) << c.mode;
  }

  Child core({"serve", "--token-stdin"},
             {{"QLM_STANDIN_MODE", "hang-after-ms"}, {"QLM_STANDIN_DELAY_MS", "0"}});
  int port = start_ready(core);
  ASSERT_GT(port, 0);
  int hung = send_request(port, "GET", "/v1/status", kToken);
  ASSERT_GE(hung, 0);
  // hang-after-ms keeps the request unanswered; the core is then killed by Child's destructor,
  // with stdin still open.
  EXPECT_FALSE(answer_arrives(hung, 300ms));
  ::close(hung);
}

TEST(StandinCore, DiagnosticsSelfTestAndSettings) {
  qlm::TempDir dir;
  // TMPDIR sends the core's diagnostics package into the test's directory.
  Child core({"serve", "--token-stdin"}, {{"QLM_STANDIN_PAIRED", "1"}, {"TMPDIR", dir.path().string()}});
  int port = start_ready(core);
  ASSERT_GT(port, 0);

  // Fixes the package size and reports no browser found.
  api(port, "POST", "/standin/control",
      Json{{"diagnostics_bytes", 3565158}, {"browser_detected", nullptr}});
  Json package = api(port, "POST", "/v1/diagnostics").body;
  EXPECT_EQ(package["size_bytes"], 3565158);
  std::filesystem::path path = package["path"].get<std::string>();
  EXPECT_EQ(path.parent_path(), dir.path());
  EXPECT_EQ(std::filesystem::file_size(path), 3565158u);
  std::string magic(4, '\0');
  std::ifstream(path, std::ios::binary).read(magic.data(), 4);
  // The file holds exactly the given size and starts with the ZIP local file header signature.
  EXPECT_EQ(magic, std::string("PK\x03\x04", 4));

  Json test = api(port, "POST", "/v1/self-test").body;
  EXPECT_EQ(test["ok"], false);
  std::vector<std::string> failing;
  for (const auto& check : test["checks"])
    if (!check["ok"].get<bool>()) failing.push_back(check["message"]);
  // The missing browser must be the only failing self-test check.
  EXPECT_EQ(failing, std::vector<std::string>{"没有找到可用的浏览器，请安装 Chrome 或 Edge"});

  struct Save {
    Json patch;
    int status;
    bool restart_required;
  };
  // The first switch to the bundled browser needs a restart, saving the same value again does not,
  // and cache_limit_gb 3 and max_concurrency 4 are refused with invalid_setting.
  for (const auto& save : std::vector<Save>{{{{"max_concurrency", 2}}, 200, false},
                                            {{{"browser", "bundled"}}, 200, true},
                                            {{{"browser", "bundled"}}, 200, false},
                                            {{{"cache_limit_gb", 3}}, 400, false},
                                            {{{"max_concurrency", 4}}, 400, false}}) {
    auto answer = api(port, "PUT", "/v1/settings", save.patch);
    EXPECT_EQ(answer.status, save.status) << save.patch;
    if (save.status == 200)
      EXPECT_EQ(answer.body["restart_required"], save.restart_required) << save.patch;
    else
      EXPECT_EQ(answer.body["error"]["code"], "invalid_setting") << save.patch;
  }
  // The refused saves leave the earlier accepted values in place.
  Json settings = api(port, "GET", "/v1/settings").body;
  EXPECT_EQ(settings["max_concurrency"], 2);
  EXPECT_EQ(settings["browser"], "bundled");
  EXPECT_TRUE(settings["browser_detected"].is_null());
}

}  // namespace
