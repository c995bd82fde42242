// qlm-cloud stand-in: the desktop sign-in service, a minimal console site
// and the update host over https on loopback, with a control endpoint for
// tests. See README.md.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <httplib.h>

#include "auth.hpp"
#include "common.hpp"
#include "control.hpp"
#include "site.hpp"
#include "tls.hpp"

namespace {

using namespace qlm_cloud;
namespace fs = std::filesystem;

// Printed to stderr, with exit status 2, when parse_args fails.
const char* kUsage =
    "usage: qlm-cloud [--port N] [--other-port N] [--control-port N]\n"
    "                 [--host-name 127.0.0.1|localhost] [--cert-dir DIR] [--update-dir DIR]\n"
    "                 [--approve-after-ms N | --manual-approve]\n"
    "                 [--expires-in SECONDS] [--interval SECONDS] [--access-ttl SECONDS]\n";

// A port of 0 means any free port. approve_after_ms left empty means devices are approved only by
// hand, through the control endpoint.
struct Args {
  int port = 0;
  int other_port = 0;
  int control_port = 0;
  std::string host_name = "127.0.0.1";
  std::optional<fs::path> cert_dir;
  std::optional<fs::path> update_dir;
  std::optional<long> approve_after_ms = 5000;
  long expires_in = 600;
  long interval = 2;
  long access_ttl = 3600;
};

// Takes the whole string as a decimal number in [0, max]. Empty text, trailing characters,
// overflow (errno set) and negatives give nothing. For example "8080" gives 8080; "80a" and "-1"
// give nothing; "70000" with max 65535 gives nothing.
std::optional<long> number(const char* text, long max) {
  char* end = nullptr;
  errno = 0;
  long n = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || n < 0 || n > max) return std::nullopt;
  return n;
}

// Every flag except --manual-approve takes the next argument as its value. A missing value, an
// unknown flag or an out-of-range value fails the whole parse. Later flags override earlier ones,
// so "--manual-approve --approve-after-ms 100" ends with approval after 100 ms.
std::optional<Args> parse_args(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--manual-approve") {
      a.approve_after_ms.reset();
      continue;
    }
    if (i + 1 >= argc) return std::nullopt;
    const char* value = argv[++i];
    auto port = [&](int& out) {
      auto n = number(value, 65535);
      if (n) out = static_cast<int>(*n);
      return n.has_value();
    };
    auto count = [&](long& out, long max) {
      auto n = number(value, max);
      if (n) out = *n;
      return n.has_value();
    };
    bool ok = true;
    if (flag == "--port") ok = port(a.port);
    else if (flag == "--other-port") ok = port(a.other_port);
    else if (flag == "--control-port") ok = port(a.control_port);
    else if (flag == "--host-name") {
      a.host_name = value;
      // Only these two names are accepted. Any other name is stored first, but the parse then
      // fails.
      ok = a.host_name == "127.0.0.1" || a.host_name == "localhost";
    } else if (flag == "--cert-dir") a.cert_dir = fs::path(value);
    else if (flag == "--update-dir") a.update_dir = fs::path(value);
    else if (flag == "--approve-after-ms") {
      long ms = 0;
      // At most one day in milliseconds.
      ok = count(ms, 86400000);
      a.approve_after_ms = ms;
    } else if (flag == "--expires-in") ok = count(a.expires_in, 86400);
    else if (flag == "--interval") ok = count(a.interval, 3600);
    else if (flag == "--access-ttl") ok = count(a.access_ttl, 86400 * 30);
    else ok = false;
    if (!ok) return std::nullopt;
  }
  return a;
}

// Checks the header against "Bearer <token>" exactly, with case. A length mismatch returns at
// once. Equal-length strings are compared with XOR over every byte and no early exit, so the time
// taken does not depend on where the first difference is.
bool token_matches(const std::string& header, const std::string& token) {
  const std::string want = "Bearer " + token;
  if (header.size() != want.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < want.size(); ++i)
    diff |= static_cast<unsigned char>(header[i] ^ want[i]);
  return diff == 0;
}

// A missing, negative or malformed since gives 0. Sequence numbers start at 1, so 0 selects
// everything still kept.
std::uint64_t since_param(const httplib::Request& req) {
  auto n = number(req.get_param_value("since").c_str(), LONG_MAX);
  return n ? static_cast<std::uint64_t>(*n) : 0;
}

// References to objects owned by main. Copying this into each route lambda copies only the
// references.
struct Services {
  AuthService& auth;
  Site& site;
  Overrides& overrides;
  RequestLog& log;
  PageChannel& pages;
};

using ControlHandler = std::function<Answer(const Json& body, const httplib::Request& req)>;

// Builds a table keyed by "METHOD path" and serves every request through one handler. The token is
// checked first, so unknown paths without a valid token also get 401. Then comes route lookup
// (404), then the body, which must be a JSON object or array (an empty body counts as {}), then
// the route. An exception thrown inside a route becomes a 400 carrying its text, for example a
// JSON type error from reading a field of the wrong type.
void install_control(httplib::Server& server, const std::string& token, Services s) {
  std::map<std::string, ControlHandler> routes;
  // No error text gives 200 {"ok":true}; an error text gives 400 with that text.
  auto ok_or = [](const std::optional<std::string>& error) {
    return error ? Answer::json(400, {{"error", *error}}) : Answer::json(200, {{"ok", true}});
  };
  // Merges the sign-in state with the site state and the queued overrides into one object.
  routes["GET /state"] = [s](const Json&, const httplib::Request&) {
    Json st = s.auth.state();
    st["site"] = s.site.state();
    st["queued"] = s.overrides.list();
    return Answer::json(200, st);
  };
  routes["GET /log"] = [s](const Json&, const httplib::Request& req) {
    return Answer::json(200, s.log.entries(since_param(req), req.get_param_value("prefix")));
  };
  routes["POST /log/clear"] = [s](const Json&, const httplib::Request&) {
    s.log.clear();
    return Answer::json(200, {{"ok", true}});
  };
  routes["POST /queue"] = [s, ok_or](const Json& b, const httplib::Request&) {
    return ok_or(s.overrides.add(b));
  };
  routes["POST /release"] = [s](const Json&, const httplib::Request&) {
    s.overrides.release();
    return Answer::json(200, {{"ok", true}});
  };
  routes["POST /queue/clear"] = [s](const Json&, const httplib::Request&) {
    s.overrides.clear();
    return Answer::json(200, {{"ok", true}});
  };
  routes["POST /device/approve"] = [s](const Json& b, const httplib::Request&) {
    return s.auth.control_approve(b);
  };
  routes["POST /device/deny"] = [s](const Json& b, const httplib::Request&) {
    return s.auth.control_deny(b);
  };
  routes["POST /device/expire"] = [s](const Json& b, const httplib::Request&) {
    return s.auth.control_expire(b);
  };
  routes["POST /sessions"] = [s](const Json&, const httplib::Request&) {
    return s.auth.control_new_session();
  };
  routes["POST /sessions/revoke"] = [s](const Json& b, const httplib::Request&) {
    return s.auth.control_revoke_sessions(b);
  };
  routes["POST /tokens/expire"] = [s](const Json&, const httplib::Request&) {
    return s.auth.control_expire_access_tokens();
  };
  routes["POST /web-session"] = [s](const Json& b, const httplib::Request&) {
    return s.auth.control_web_session(b);
  };
  routes["POST /probe"] = [s](const Json& b, const httplib::Request&) {
    return s.site.control_probe(b);
  };
  routes["POST /console"] = [s](const Json& b, const httplib::Request&) {
    return s.site.control_console(b);
  };
  routes["POST /page/actions"] = [s, ok_or](const Json& b, const httplib::Request&) {
    // The channel defaults to "top". Missing actions give null, which push refuses as not an
    // array.
    return ok_or(s.pages.push(b.value("channel", std::string("top")), b.value("actions", Json())));
  };
  routes["GET /page/reports"] = [s](const Json&, const httplib::Request& req) {
    return Answer::json(200, s.pages.reports(since_param(req)));
  };

  // Bodies over 1 MiB are refused before they reach handle, the same limit parse_json applies.
  server.set_payload_max_length(1 << 20);
  auto handle = [routes, token](const httplib::Request& req, httplib::Response& res) {
    Answer a;
    auto it = routes.find(req.method + " " + req.path);
    if (!token_matches(req.get_header_value("Authorization"), token)) {
      a = Answer::json(401, {{"error", "control token missing or wrong"}});
    } else if (it == routes.end()) {
      a = Answer::json(404, {{"error", "no such control endpoint"}});
    } else {
      auto body = req.body.empty() ? std::optional<Json>(Json::object()) : parse_json(req.body);
      if (!body || !(body->is_object() || body->is_array())) {
        a = Answer::json(400, {{"error", "the body must be a JSON object"}});
      } else {
        try {
          a = it->second(*body, req);
        } catch (const std::exception& e) {
          a = Answer::json(400, {{"error", e.what()}});
        }
      }
    }
    res.status = a.status;
    res.set_content(a.body, a.content_type);
  };
  // A POST with neither Content-Length nor Transfer-Encoding is answered here, before the
  // library's routing, and reaches the routes with an empty body, so it counts as {}.
  server.set_pre_routing_handler([handle](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "POST" && !req.has_header("Content-Length") &&
        !req.has_header("Transfer-Encoding")) {
      handle(req, res);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Catch-all patterns, so that handle does all the routing itself from its own table.
  server.Get(".*", handle);
  server.Post(".*", handle);
}

// Set only for a directory made by mkdtemp; stop_process removes that one. A directory given with
// --cert-dir is left in place.
std::optional<fs::path> created_cert_dir;

// Every way out goes through here; _Exit, so worker threads blocked in
// scripted delays or long polls cannot hold the process up.
[[noreturn]] void stop_process(int code, const std::string& why) {
  static std::mutex mutex;
  mutex.lock();  // never unlocked: the first caller ends the process
  log_line(why);
  if (created_cert_dir) {
    std::error_code ec;
    fs::remove_all(*created_cert_dir, ec);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

// Both https listeners are built from the same generated certificate and key.
std::unique_ptr<httplib::SSLServer> https_server(const CertificateFiles& files) {
  auto server = std::make_unique<httplib::SSLServer>(files.cert.c_str(), files.key.c_str());
  // Scripted delays and the pages' long polls each hold a worker.
  server->new_task_queue = [] { return new httplib::ThreadPool(64); };
  return server;
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a closed socket then returns an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  // Stop signals are taken by sigwait below; block them before any thread
  // starts so every thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto args = parse_args(argc, argv);
  if (!args) {
    std::fputs("qlm-cloud: bad arguments\n", stderr);
    std::fputs(kUsage, stderr);
    return 2;
  }

  fs::path cert_dir;
  if (args->cert_dir) {
    cert_dir = *args->cert_dir;
    std::error_code ec;
    // A missing directory is created and limited to its owner (0700). An existing one is used as
    // it is. A failed creation is caught by the is_directory check below.
    if (!fs::exists(cert_dir, ec)) {
      fs::create_directories(cert_dir, ec);
      ::chmod(cert_dir.c_str(), 0700);
    }
    if (!fs::is_directory(cert_dir, ec)) {
      std::fprintf(stderr, "qlm-cloud: cannot use %s for the certificates\n", cert_dir.c_str());
      return 1;
    }
  } else {
    // mkdtemp replaces the XXXXXX in place with a unique name and creates the directory, readable
    // only by its owner.
    std::string tmpl = (fs::temp_directory_path() / "qlm-cloud-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
      std::perror("qlm-cloud: mkdtemp");
      return 1;
    }
    cert_dir = tmpl;
    created_cert_dir = cert_dir;
  }
  // Made absolute so the certificate paths published on the ready line do not depend on this
  // process's working directory.
  cert_dir = fs::absolute(cert_dir);

  std::string error;
  auto certs = make_test_certificates(cert_dir, error);
  if (!certs) {
    std::fprintf(stderr, "qlm-cloud: %s\n", error.c_str());
    return 1;
  }

  auto main_server = https_server(*certs);
  auto other_server = https_server(*certs);
  httplib::Server control_server;
  // is_valid is false when the certificate or key could not be loaded into TLS.
  if (!main_server->is_valid() || !other_server->is_valid()) {
    log_line("cannot set up TLS with the generated certificate");
    return 1;
  }

  // Port 0 binds any free port and returns the one chosen; a fixed port returns itself or -1. So a
  // result of 0 or below means failure in both cases.
  auto bind = [](httplib::Server& server, const char* host, int port) {
    if (port == 0) return server.bind_to_any_port(host);
    return server.bind_to_port(host, port) ? port : -1;
  };
  int port = bind(*main_server, "127.0.0.1", args->port);
  if (port <= 0) {
    log_line("cannot listen on 127.0.0.1:" + std::to_string(args->port));
    return 1;
  }
  // The second origin prefers another address, so it does not share the
  // console's cookies; loopback aliases may be missing in some sandboxes.
  std::string other_host = "127.0.0.2";
  int other_port = bind(*other_server, other_host.c_str(), args->other_port);
  if (other_port <= 0) {
    other_host = "127.0.0.1";
    other_port = bind(*other_server, other_host.c_str(), args->other_port);
  }
  int control_port = bind(control_server, "127.0.0.1", args->control_port);
  if (other_port <= 0 || control_port <= 0) {
    log_line("cannot listen for the second origin or the control endpoint");
    return 1;
  }

  std::string origin = "https://" + args->host_name + ":" + std::to_string(port);
  std::string other_origin = "https://" + other_host + ":" + std::to_string(other_port);
  // A new 16-byte token (32 hex characters) each run, published only on the ready line.
  std::string control_token = random_hex(16);

  AuthService::Options auth_options;
  auth_options.origin = origin;
  // With --manual-approve, approve_after keeps the AuthService default.
  if (args->approve_after_ms)
    auth_options.approve_after = std::chrono::milliseconds(*args->approve_after_ms);
  auth_options.expires_in = std::chrono::seconds(args->expires_in);
  auth_options.interval = std::chrono::seconds(args->interval);
  auth_options.access_ttl = std::chrono::seconds(args->access_ttl);
  AuthService auth(auth_options);
  Overrides overrides;
  RequestLog request_log;
  PageChannel pages;
  std::optional<fs::path> update_dir;
  if (args->update_dir) update_dir = fs::absolute(*args->update_dir);
  Site site({origin, other_origin, update_dir}, auth, overrides, request_log, pages);
  site.install_main(*main_server);
  site.install_other(*other_server);
  install_control(control_server, control_token, {auth, site, overrides, request_log, pages});

  // These threads use main's locals by reference. That holds because main never returns after this
  // point: it ends only through stop_process, from a signal below or from the stdin thread.
  std::thread([&] { main_server->listen_after_bind(); }).detach();
  std::thread([&] { other_server->listen_after_bind(); }).detach();
  std::thread([&] { control_server.listen_after_bind(); }).detach();

  log_line("serving " + origin + " (second origin " + other_origin + ", control on port " +
           std::to_string(control_port) + ")");
  Json ready = {{"event", "ready"},
                {"port", port},
                {"origin", origin},
                {"other_origin", other_origin},
                {"control", "http://127.0.0.1:" + std::to_string(control_port)},
                {"control_token", control_token},
                {"ca", certs->ca.string()},
                {"cert", certs->cert.string()}};
  // One line with a fixed prefix, flushed at once, so a starter reading stdout through a pipe gets
  // it without waiting for more output.
  std::string line = "QLM-CLOUD-READY " + dump(ready) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);

  // A pipe or socket on stdin is the starter's lifeline: its end stops us.
  // Anything else (a terminal, /dev/null in a background job) is left alone.
  struct stat st{};
  if (::fstat(0, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
    std::thread([] {
      char buf[4096];
      for (;;) {
        // Input is read and thrown away. End of file (0), or an error other than EINTR, ends the
        // loop.
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
      }
      stop_process(0, "standard input closed, stopped");
    }).detach();
  }

  int sig = 0;
  // sigwait returns nonzero only on failure, and the loop then retries. The three signals were
  // blocked in every thread, so they wait here instead of being handled elsewhere.
  while (sigwait(&stop_signals, &sig) != 0) {
  }
  stop_process(0, std::string("stopped by ") + strsignal(sig));
}
