// qlm-core stand-in: speaks the core's process protocol and HTTP interface
// from an in-memory model, for development and tests. See README.md.
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "answers.hpp"
#include "model.hpp"

namespace {

using qlm_core::AnswerRule;
using qlm_core::AnswerRules;
using qlm_core::Json;
using qlm_core::Model;
using qlm_core::Reply;

// Failure behaviours selected by QLM_STANDIN_MODE; depending on the value, main or Server changes
// startup, the ready line, or how requests are answered.
enum class Mode {
  normal,
  slow_ready,
  no_ready,
  bad_handshake,
  crash_after_ready,
  exit_after_ms,
  hang,
  ignore_shutdown,
  garbage,
  oversized,
  invalid_utf8_stdout,
  token_from_core,
  stderr_flood,
  hang_after_ms,
  drop_after_ms,
  status_500,
};

// The empty string maps to normal, so an unset variable needs no special case; any name not listed
// makes main exit with code 2.
const std::map<std::string, Mode> kModes = {
    {"", Mode::normal},
    {"normal", Mode::normal},
    {"slow-ready", Mode::slow_ready},
    {"no-ready", Mode::no_ready},
    {"bad-handshake", Mode::bad_handshake},
    {"crash-after-ready", Mode::crash_after_ready},
    {"exit-after-ms", Mode::exit_after_ms},
    {"hang", Mode::hang},
    {"ignore-shutdown", Mode::ignore_shutdown},
    {"garbage", Mode::garbage},
    {"oversized", Mode::oversized},
    {"invalid-utf8-stdout", Mode::invalid_utf8_stdout},
    {"token-from-core", Mode::token_from_core},
    {"stderr-flood", Mode::stderr_flood},
    {"hang-after-ms", Mode::hang_after_ms},
    {"drop-after-ms", Mode::drop_after_ms},
    {"status-500", Mode::status_500},
};

constexpr std::size_t kOversizedBytes = 10485761;  // one byte over the client's 10 MiB cap
// Upper bound on how long hang() keeps a request waiting; after it the request gets the 503
// answer.
constexpr auto kLongestHang = std::chrono::minutes(10);
const std::string kControlPrefix = "/standin/";
// Logged request targets are cut to this many characters.
constexpr std::size_t kLoggedTarget = 300;

void log_line(const std::string& text) {
  std::string line = "qlm-core: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Gives the fallback for unset or empty values and for text with trailing characters, overflow or
// a minus sign; "20s" or "-5" logs a message and gives the fallback.
long env_number(const char* name, long fallback) {
  auto v = env(name);
  if (!v || v->empty()) return fallback;
  char* end = nullptr;
  errno = 0;
  long n = std::strtol(v->c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || n < 0) {
    log_line(std::string("ignoring ") + name + "=" + *v + " (not a non-negative number)");
    return fallback;
  }
  return n;
}

// A variable naming one of a few choices; the fallback when unset or empty,
// nothing (after a message) for an unknown name.
std::optional<std::string> env_choice(const char* name, const char* fallback,
                                      bool (*known)(const std::string&)) {
  std::string v = env(name).value_or("");
  if (v.empty()) v = fallback;
  if (known(v)) return v;
  std::fprintf(stderr, "qlm-core: unknown %s \"%s\"\n", name, v.c_str());
  return std::nullopt;
}

// Loops because write may write fewer bytes than asked; EINTR is retried, while an error or a
// zero-byte write gives false.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Flushed after each write, because stdout to a pipe is fully buffered and the reader must see the
// ready line at once.
void print_stdout(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// _Exit skips atexit handlers and static destructors, so both streams are flushed by hand first.
[[noreturn]] void finish(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

// Every way out of a running core goes through here; _Exit, so handler
// threads stuck on purpose (mode "hang") and the blocked stdin reader cannot
// hold the process up.
[[noreturn]] void stop_process(int code, const std::string& why) {
  static std::mutex mutex;
  mutex.lock();  // never unlocked: the first caller ends the process
  log_line(why);
  finish(code);
}

const char* kUsage =
    "usage: qlm-core serve --token-stdin [--api-base URL]\n"
    "  The first line of standard input must be {\"token\":\"<64 lowercase hex>\"}.\n";

struct Args {
  std::optional<std::string> api_base;
};

// Accepts serve followed by exactly one --token-stdin and at most one --api-base with a value; any
// repeat, unknown word, trailing --api-base without a value, or missing --token-stdin is rejected.
std::optional<Args> parse_args(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "serve") != 0) return std::nullopt;
  Args args;
  bool token_stdin = false;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--token-stdin" && !token_stdin) {
      token_stdin = true;
    } else if (a == "--api-base" && !args.api_base && i + 1 < argc) {
      args.api_base = argv[++i];
    } else {
      return std::nullopt;
    }
  }
  if (!token_stdin) return std::nullopt;
  return args;
}

// Reads exactly one line from fd 0, byte by byte so nothing after it is
// consumed. Gives nothing on EOF before the line feed or an overlong line.
std::optional<std::string> read_first_line() {
  std::string line;
  // A first line reaching 4096 bytes is refused rather than read further.
  while (line.size() < 4096) {
    char c;
    ssize_t n = ::read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return std::nullopt;
}

std::optional<std::string> token_from_line(const std::string& line) {
  const std::string head = "{\"token\":\"", tail = "\"}";
  // The length is checked first: the line must be exactly the fixed head, 64 characters and the
  // tail, so added whitespace or extra members fail.
  if (line.size() != head.size() + 64 + tail.size()) return std::nullopt;
  if (line.compare(0, head.size(), head) != 0) return std::nullopt;
  if (line.compare(line.size() - tail.size(), tail.size(), tail) != 0) return std::nullopt;
  std::string token = line.substr(head.size(), 64);
  for (char c : token)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  return token;
}

// Compares every byte without stopping at the first difference, so the time taken does not depend
// on where a mismatch lies. An empty expected token never matches, so an unset control token adds
// no second accepted value.
bool token_matches(const std::string& header, const std::string& token) {
  if (token.empty()) return false;
  const std::string prefix = "Bearer ";
  if (header.size() != prefix.size() + token.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < header.size(); ++i) {
    char want = i < prefix.size() ? prefix[i] : token[i - prefix.size()];
    diff |= static_cast<unsigned char>(header[i] ^ want);
  }
  return diff == 0;
}

// The socket of the connection a request came in on, found by its two
// ports; the HTTP library does not hand it to handlers.
int connection_fd(const httplib::Request& req) {
  // Walks this process's open descriptors and picks the IPv4 socket whose local and peer ports
  // equal the request's; gives -1 when none matches, since descriptors that are not sockets fail
  // getsockname and are skipped.
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and ".." and any other name that is not wholly numeric.
    if (*end != '\0' || end == entry->d_name) continue;
    sockaddr_in local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != req.local_port)
      continue;
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
        ntohs(peer.sin_port) != req.remote_port)
      continue;
    found = static_cast<int>(fd);
    break;
  }
  ::closedir(dir);
  return found;
}

// Wraps the HTTP server. The pre-routing handler applies hang mode and the token check; every
// method on every path then reaches dispatch, which applies scripted answers before trying the
// route table in order. The logger ends the process once a shutdown answer has been written.
class Server {
 public:
  Server(Mode mode, std::string token, std::string control_token, Model& model)
      : mode_(mode),
        token_(std::move(token)),
        control_token_(std::move(control_token)),
        model_(model) {}

  // Routes are installed before binding; the returned port is zero or negative on failure, which
  // main checks.
  int bind() {
    install_routes();
    // Hung requests each hold a worker until their client goes away.
    http_.new_task_queue = [] { return new httplib::ThreadPool(32); };
    return http_.bind_to_any_port("127.0.0.1");
  }

  AnswerRules& rules() { return rules_; }

  // The thread is detached; the process ends through stop_process, never by joining it.
  void run_in_background() {
    std::thread([this] { http_.listen_after_bind(); }).detach();
  }

 private:
  // In garbage mode, successful core answers become HTML, while control answers (core_api false)
  // and error answers keep their form. A reply with content_type set goes out as raw text, and
  // JSON is dumped with invalid UTF-8 replaced instead of throwing.
  void send(httplib::Response& res, const Reply& r, bool core_api = true) {
    res.status = r.status;
    if (mode_ == Mode::garbage && core_api && r.status < 400) {
      res.set_content("<html><body>qlm-core stand-in: this is not JSON</body></html>",
                      "text/html");
    } else if (!r.content_type.empty()) {
      res.set_content(r.raw, r.content_type.c_str());
    } else {
      res.set_content(r.body.dump(-1, ' ', false, Json::error_handler_t::replace),
                      "application/json; charset=utf-8");
    }
  }

  // Holds the route pattern's regex captures in order, plus the request for its body and query.
  struct Call {
    std::vector<std::string> captures;
    const httplib::Request& req;
    // Tells a missing parameter (nothing) apart from one that is present but empty.
    std::optional<std::string> query(const char* name) const {
      if (!req.has_param(name)) return std::nullopt;
      return req.get_param_value(name);
    }
  };

  // Routes are tried in the order they were added; the first pattern match with the same method
  // handles the request.
  struct Route {
    std::string method;
    std::regex pattern;
    std::function<Reply(const Call&)> handler;
  };

  void route(std::string method, const char* pattern, std::function<Reply(const Call&)> handler) {
    routes_.push_back({std::move(method), std::regex(pattern), std::move(handler)});
  }

  // A scripted answer for this request, when one is in force. False: answer
  // it normally.
  bool scripted(const httplib::Request& req, httplib::Response& res) {
    // take counts the rule as used even for a delay answer, which then carries on normally.
    auto rule = rules_.take(req.method, req.path);
    if (!rule) return false;
    // A delay only holds the request back; the routes then answer it as usual.
    if (rule->answer == "delay") {
      std::this_thread::sleep_for(rule->delay);
      return false;
    }
    if (rule->answer == "error") {
      if (!rule->raw.empty()) {
        res.status = rule->status;
        res.set_content(rule->raw, "text/html");
      } else {
        Reply r;
        r.status = rule->status;
        r.body = rule->body;
        send(res, r);
      }
      return true;
    }
    // When the socket is not found, a drop answer falls through to the 503 below, and a hang can
    // end only by clearing the rules or by reaching the time limit.
    int fd = connection_fd(req);
    if (rule->answer == "drop" && fd >= 0) {
      ::shutdown(fd, SHUT_RDWR);
      log_line(req.method + " " + req.path + " dropped without an answer");
    } else if (rule->answer == "hang" && !hang(fd)) {
      log_line(req.method + " " + req.path + " left unanswered");
    } else if (rule->answer == "hang") {
      return false;  // the rules were cleared while it hung
    }
    // Reached after a drop, or after a hang that timed out or lost its client.
    send(res, qlm_core::error_reply(503, "unavailable", "没有应答"));
    return true;
  }

  // Waits until the rules are cleared (true), or the client goes away or the
  // longest hang passes (false).
  bool hang(int fd) {
    // The generation is read before waiting, so any clear after this point releases the request.
    auto generation = rules_.generation();
    auto until = std::chrono::steady_clock::now() + kLongestHang;
    while (std::chrono::steady_clock::now() < until) {
      if (rules_.generation() != generation) return true;
      // A poll timeout of 0 only checks the socket; POLLRDHUP, a Linux extension, reports that the
      // peer closed its side.
      pollfd p{fd, POLLRDHUP, 0};
      if (fd >= 0 && ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)))
        return false;
      // The 50 ms sleep bounds how late a clear or a disconnect is noticed.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  void dispatch(const httplib::Request& req, httplib::Response& res) {
    // Control paths skip the scripted answers, so tests can always reach the control routes,
    // including the one that clears the rules.
    bool control = req.path.rfind(kControlPrefix, 0) == 0;
    if (!control && scripted(req, res)) return;
    bool path_known = false;
    for (const auto& r : routes_) {
      std::smatch m;
      if (!std::regex_match(req.path, m, r.pattern)) continue;
      // Set on any path match, so a known path called with another method gets 405 rather than
      // 404.
      path_known = true;
      if (r.method != req.method) continue;
      Call call{{}, req};
      for (std::size_t i = 1; i < m.size(); ++i) call.captures.push_back(m[i].str());
      // Only checked once GET /v1/status has matched its route, so the oversized body replaces the
      // normal status answer.
      if (mode_ == Mode::oversized && req.path == "/v1/status") {
        res.status = 200;
        res.set_content(oversized_body(), "application/json");
        return;
      }
      send(res, r.handler(call), !control);
      return;
    }
    send(res,
         path_known ? qlm_core::error_reply(405, "method_not_allowed", "不支持这个请求方法")
                    : qlm_core::error_reply(404, "not_found", "没有这个接口"),
         !control);
  }

  void install_routes() {
    // Bodies over 1 MiB are refused by the library with 413, which the error handler turns into
    // too_large.
    http_.set_payload_max_length(1 << 20);
    // The library logs once the answer is written, so a shutdown ends here.
    http_.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
      // With its query, so a reader can tell which page asked (the panel's
      // log page and the tray's poller ask the same path).
      log_line(req.method + " " + req.target.substr(0, kLoggedTarget) + " -> " + std::to_string(res.status));
      // The logger runs after the answer is written, so the client receives the shutdown answer
      // before the process ends.
      if (stop_after_answer_.load() && req.path == "/v1/shutdown")
        stop_process(0, "stopped after shutdown request");
    });
    http_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      // In hang mode every request, control ones included, stays unanswered and holds its worker
      // thread forever.
      if (mode_ == Mode::hang) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
      }
      std::string auth = req.get_header_value("Authorization");
      bool control = req.path.rfind(kControlPrefix, 0) == 0;
      // The core token opens every path; the control token opens only /standin/ paths.
      if (!token_matches(auth, token_) && !(control && token_matches(auth, control_token_))) {
        send(res, qlm_core::error_reply(401, "unauthorized", "缺少或错误的访问令牌"));
        return httplib::Server::HandlerResponse::Handled;
      }
      // A request without Content-Length or chunked coding has no body; the
      // library would refuse it, so such requests are answered from here.
      if (req.method != "GET" && !req.has_header("Content-Length") &&
          !req.has_header("Transfer-Encoding")) {
        dispatch(req, res);
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    http_.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      // Keeps a body that is already set, for example one written by send, and fills in only bare
      // library errors.
      if (!res.body.empty()) return;
      std::string code = res.status == 413 ? "too_large" : res.status == 400 ? "bad_request" : "error";
      Json body = {{"error", {{"code", code}, {"message", "请求无法处理"}}}};
      res.set_content(body.dump(), "application/json; charset=utf-8");
    });
    // Every method on every path is sent to dispatch, and the route table decides which paths are
    // known.
    auto all = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
    http_.Get(".*", all);
    http_.Post(".*", all);
    http_.Put(".*", all);
    http_.Patch(".*", all);
    http_.Delete(".*", all);
    http_.Options(".*", all);

    // The lambdas keep a reference to the model; main keeps the model alive until the process
    // exits.
    Model& m = model_;
    route("GET", "/v1/status", [&m](const Call&) { return m.status(); });
    route("GET", "/v1/events/recent",
          [&m](const Call& c) { return m.events_recent(c.query("limit")); });
    route("POST", "/v1/pause", [&m](const Call&) { return m.set_paused(true); });
    route("POST", "/v1/resume", [&m](const Call&) { return m.set_paused(false); });
    route("POST", "/v1/shutdown", [this](const Call&) { return shutdown(); });

    route("GET", "/v1/pair", [&m](const Call&) { return m.pairing(); });
    route("POST", "/v1/pair/start", [&m](const Call& c) { return m.pair_start(c.req.body); });
    route("POST", "/v1/unpair", [&m](const Call& c) { return m.unpair(c.req.body); });

    route("GET", "/v1/accounts", [&m](const Call&) { return m.accounts(); });
    route("POST", "/v1/accounts/([^/]+)/login",
          [&m](const Call& c) { return m.account_login(c.captures[0], c.req.body); });
    route("GET", "/v1/accounts/([^/]+)/login-status",
          [&m](const Call& c) { return m.account_login_status(c.captures[0]); });
    route("POST", "/v1/accounts/([^/]+)/login/cancel",
          [&m](const Call& c) { return m.account_login_cancel(c.captures[0]); });
    route("POST", "/v1/accounts/([^/]+)/recheck",
          [&m](const Call& c) { return m.account_recheck(c.captures[0]); });
    route("DELETE", "/v1/accounts/([^/]+)/local-login",
          [&m](const Call& c) { return m.account_remove_local_login(c.captures[0]); });

    route("GET", "/v1/tasks", [&m](const Call&) { return m.tasks(); });
    route("GET", "/v1/results", [&m](const Call& c) { return m.results(c.query("days")); });
    route("POST", "/v1/jobs/([^/]+)/focus",
          [&m](const Call& c) { return m.focus_job(c.captures[0]); });

    route("POST", "/v1/reference/fetch",
          [&m](const Call& c) { return m.reference_fetch(c.req.body); });
    route("GET", "/v1/reference/fetch/([^/]+)",
          [&m](const Call& c) { return m.reference_status(c.captures[0]); });
    route("DELETE", "/v1/reference/fetch/([^/]+)",
          [&m](const Call& c) { return m.reference_cancel(c.captures[0]); });
    route("GET", "/v1/reference/fetch/([^/]+)/images/([^/]+)",
          [&m](const Call& c) { return m.reference_image(c.captures[0], c.captures[1]); });

    route("POST", "/v1/diagnostics", [&m](const Call&) { return m.diagnostics(); });
    route("POST", "/v1/self-test", [&m](const Call&) { return m.self_test(); });
    route("GET", "/v1/settings", [&m](const Call&) { return m.settings(); });
    route("PUT", "/v1/settings", [&m](const Call& c) { return m.update_settings(c.req.body); });

    route("POST", "/standin/control", [&m](const Call& c) { return m.control(c.req.body); });
    route("POST", "/standin/accounts/([^/]+)",
          [&m](const Call& c) { return m.control_account(c.captures[0], c.req.body); });
    route("POST", "/standin/events", [&m](const Call& c) { return m.add_events(c.req.body); });
    route("DELETE", "/standin/events", [&m](const Call&) { return m.clear_events(); });
    route("POST", "/standin/answers", [this](const Call& c) { return rules_.add(c.req.body); });
    route("DELETE", "/standin/answers", [this](const Call&) {
      rules_.clear();
      Reply r;
      r.body = {{"ok", true}};
      return r;
    });
  }

  // In ignore-shutdown mode the answer still reports ok, but nothing is stopped.
  Reply shutdown() {
    Reply r;
    r.body = {{"ok", true}};
    if (mode_ == Mode::ignore_shutdown) {
      log_line("shutdown requested, ignored (mode ignore-shutdown)");
      return r;
    }
    log_line("shutdown requested");
    // The logger ends the process once this answer is written; should the
    // write never finish, it ends anyway.
    stop_after_answer_.store(true);
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      stop_process(0, "stopped after shutdown request (answer not written)");
    }).detach();
    return r;
  }

  // Valid JSON of exactly kOversizedBytes bytes, padded with x characters; built on first use and
  // then kept in memory.
  static const std::string& oversized_body() {
    static const std::string body = [] {
      std::string head = "{\"state\":\"online\",\"tray\":\"green\",\"padding\":\"";
      std::string tail = "\"}";
      std::string s = head;
      s.append(kOversizedBytes - head.size() - tail.size(), 'x');
      s += tail;
      return s;
    }();
    return body;
  }

  Mode mode_;
  std::string token_;
  std::string control_token_;  // empty: control requests use the core's token
  Model& model_;
  AnswerRules rules_;
  // Atomic because shutdown() sets it on a handler thread and the logger reads it on whichever
  // thread writes the answer.
  std::atomic<bool> stop_after_answer_{false};
  std::vector<Route> routes_;
  httplib::Server http_;
};

std::string device_name() {
  char host[256] = {};
  // Passing size minus one with a zeroed buffer keeps the name terminated even if gethostname
  // truncates it.
  if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') return host;
  return "这台电脑";
}

// Writes `bytes` bytes to fd 2 in chunks of whole lines a little over 64 KiB long, and stops early
// when a write fails; with SIGPIPE ignored, a closed reader shows up as such a failure.
void flood_stderr(long bytes) {
  std::string chunk;
  const std::string line = "qlm-core: stderr flood ................................................\n";
  while (chunk.size() < 65536) chunk += line;
  long left = bytes;
  while (left > 0) {
    auto n = static_cast<std::size_t>(std::min<long>(left, static_cast<long>(chunk.size())));
    if (!write_all(2, chunk.data(), n)) return;
    left -= static_cast<long>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // With SIGPIPE ignored, writing to a closed pipe or socket fails with EPIPE instead of killing
  // the process.
  signal(SIGPIPE, SIG_IGN);

  if (auto pid_file = env("QLM_STANDIN_PID_FILE"); pid_file && !pid_file->empty()) {
    // Written before the arguments are checked, so even a run that exits at once leaves its pid
    // behind.
    std::ofstream(*pid_file, std::ios::trunc) << getpid() << "\n";
  }

  auto args = parse_args(argc, argv);
  if (!args) {
    std::fputs("qlm-core: bad arguments\n", stderr);
    std::fputs(kUsage, stderr);
    return 2;
  }

  std::string mode_name = env("QLM_STANDIN_MODE").value_or("");
  auto mode_it = kModes.find(mode_name);
  if (mode_it == kModes.end()) {
    std::fprintf(stderr, "qlm-core: unknown QLM_STANDIN_MODE \"%s\"\n", mode_name.c_str());
    return 2;
  }
  Mode mode = mode_it->second;

  Model::Options options;
  auto scenario = env_choice("QLM_STANDIN_SCENARIO", "demo", Model::known_scenario);
  auto login_outcome = env_choice("QLM_STANDIN_LOGIN_OUTCOME", "ok", Model::known_login_outcome);
  // env_choice has already printed the message.
  if (!scenario || !login_outcome) return 2;
  options.scenario = *scenario;
  options.login_outcome = *login_outcome;
  if (auto now = env("QLM_STANDIN_NOW"); now && !now->empty()) {
    options.frozen_at = qlm_core::parse_iso_time(*now);
    if (!options.frozen_at) {
      std::fprintf(stderr, "qlm-core: QLM_STANDIN_NOW \"%s\" is not an ISO 8601 time\n",
                   now->c_str());
      return 2;
    }
  }

  // Reference point for the hang-after-ms and drop-after-ms rules, taken before waiting for the
  // token line.
  auto started = std::chrono::steady_clock::now();
  auto line = read_first_line();
  // A token problem exits with code 3, bad arguments or settings with 2, and a failure to listen
  // with 1.
  std::optional<std::string> sent_token = line ? token_from_line(*line) : std::nullopt;
  if (!sent_token) {
    std::fputs(line ? "qlm-core: the token line is malformed\n"
                    : "qlm-core: no token line on standard input\n",
               stderr);
    return 3;
  }
  // In token-from-core mode a valid token line is still required but then ignored; the process
  // makes its own token and announces it in the ready line.
  std::string token = mode == Mode::token_from_core ? qlm_core::random_hex(32) : *sent_token;

  log_line("starting (stand-in core, mode " + (mode_name.empty() ? "normal" : mode_name) + ")");
  if (args->api_base) log_line("api base " + *args->api_base);

  // Shared by slow-ready, exit-after-ms and the two after-ms rules; 2000 ms when unset.
  long delay_ms = env_number("QLM_STANDIN_DELAY_MS", 2000);
  // Runs before the HTTP server exists and before the ready line, so startup continues only as
  // fast as the reader drains stderr.
  if (mode == Mode::stderr_flood) flood_stderr(env_number("QLM_STANDIN_STDERR_BYTES", 1 << 20));

  // Standard input closing is the application's request to stop.
  std::thread([mode] {
    // Reads and discards everything after the token line; end of input or a read error is taken as
    // the request to stop.
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(0, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
    // The thread returns and standard input is no longer watched.
    if (mode == Mode::ignore_shutdown) {
      log_line("standard input closed, ignored (mode ignore-shutdown)");
      return;
    }
    stop_process(0, "standard input closed, stopped");
  }).detach();

  if (mode == Mode::exit_after_ms) {
    std::thread([delay_ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      stop_process(1, "exiting with code 1 (mode exit-after-ms)");
    }).detach();
  }

  // Only the exact value "1" counts as paired.
  options.paired = env("QLM_STANDIN_PAIRED").value_or("") == "1";
  options.pair_approve_after =
      std::chrono::seconds(env_number("QLM_STANDIN_PAIR_APPROVE_SECS", 20));
  options.login_after = std::chrono::seconds(env_number("QLM_STANDIN_LOGIN_SECS", 8));
  options.pair_code_lifetime = std::chrono::seconds(env_number("QLM_STANDIN_PAIR_CODE_SECS", 600));
  options.app_version = env("QLM_APP_VERSION");
  options.device_name = env("QLM_STANDIN_DEVICE_NAME").value_or("");
  if (options.device_name.empty()) options.device_name = device_name();
  std::string tmp = env("TMPDIR").value_or("");
  // Falls back to /tmp when TMPDIR is unset or empty.
  options.diagnostics_dir = tmp.empty() ? "/tmp" : tmp;
  Model model(options);

  Server server(mode, token, env("QLM_STANDIN_CONTROL_TOKEN").value_or(""), model);
  // A permanent rule on GET /v1/status: times is unset, so every such request fails.
  if (mode == Mode::status_500) {
    AnswerRule rule;
    rule.path = "/v1/status";
    rule.method = "GET";
    rule.answer = "error";
    rule.body = {{"error", {{"code", "internal"}, {"message", "后台服务出错了"}}}};
    server.rules().add(std::move(rule));
  } else if (mode == Mode::hang_after_ms || mode == Mode::drop_after_ms) {
    AnswerRule rule;
    rule.answer = mode == Mode::hang_after_ms ? "hang" : "drop";
    // With the default path /v1/ and no method set, every API request from delay_ms after start
    // hangs or is dropped; control paths are never scripted.
    rule.active_from = started + std::chrono::milliseconds(delay_ms);
    server.rules().add(std::move(rule));
  }
  int port = server.bind();
  if (port <= 0) {
    log_line("cannot listen on 127.0.0.1");
    return 1;
  }
  if (auto port_file = env("QLM_STANDIN_PORT_FILE"); port_file && !port_file->empty()) {
    // Written whole under another name first, so a reader never sees half.
    std::string tmp = *port_file + ".tmp";
    std::ofstream(tmp, std::ios::trunc) << port << "\n";
    std::error_code ec;
    std::filesystem::rename(tmp, *port_file, ec);
    // A failed rename is only logged, and startup goes on.
    if (ec) log_line("cannot write the port file: " + ec.message());
  }
  // The socket is already bound, and the accept loop starts here, before the ready line is
  // printed.
  server.run_in_background();
  log_line("listening on 127.0.0.1:" + std::to_string(port) +
           (options.paired ? " (paired)" : " (not paired)"));

  // For example {"port":41234,"event":"ready"}, printed after the QLM-CORE-READY prefix.
  std::string ready = "{\"port\":" + std::to_string(port) + ",\"event\":\"ready\"";
  if (mode == Mode::token_from_core) ready += ",\"token\":\"" + token + "\"";
  ready += "}";

  switch (mode) {
    case Mode::no_ready:
      log_line("not announcing readiness (mode no-ready)");
      break;
    case Mode::bad_handshake: {
      std::string p = std::to_string(port);
      // Each line departs from the normal ready line in its own way: a missing or blank payload,
      // the port as a string, a different event, an out-of-range, negative or fractional port, a
      // numeric token, a duplicate key, trailing text, and a payload split over two lines,
      // followed by free text naming the port.
      print_stdout(
          "QLM-CORE-READY\n"
          "QLM-CORE-READY   \n"
          "QLM-CORE-READY {\"port\":\"" + p + "\",\"event\":\"ready\"}\n"
          "QLM-CORE-READY {\"port\":" + p + ",\"event\":\"starting\"}\n"
          "QLM-CORE-READY {\"port\":70000}\n"
          "QLM-CORE-READY {\"port\":-1}\n"
          "QLM-CORE-READY {\"port\":" + p + ".0}\n"
          "QLM-CORE-READY {\"port\":" + p + ",\"token\":5}\n"
          "QLM-CORE-READY {\"port\":" + p + ",\"port\":" + p + "}\n"
          "QLM-CORE-READY {\"port\":" + p + "} trailing\n"
          "QLM-CORE-READY {\"port\":\n" + p + "}\n"
          "ready on port " + p + "\n");
      break;
    }
    case Mode::slow_ready:
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      print_stdout("QLM-CORE-READY " + ready + "\n");
      break;
    case Mode::invalid_utf8_stdout:
      // Bytes that are not valid UTF-8 come before the otherwise normal ready line.
      print_stdout("qlm-core \xC3\x28 not UTF-8 \xFF\n");
      print_stdout("QLM-CORE-READY " + ready + "\n");
      break;
    case Mode::crash_after_ready:
      print_stdout("QLM-CORE-READY " + ready + "\n");
      // stop_process never returns, so control does not fall through into default.
      stop_process(1, "crashing with code 1 (mode crash-after-ready)");
    default:
      print_stdout("QLM-CORE-READY " + ready + "\n");
      break;
  }

  // main stays parked here; the process ends through stop_process or a signal.
  for (;;) pause();
}
