/*
 * Serves HTTP for two servers, labelled "main" and "other", by routing every request in code
 * rather than through the library's route table. Each request runs through `serve`. It logs the
 * request, looks up an override for the method and path, and may sleep or hold. It then builds an
 * `Answer`, lets the override rewrite it, and hands it to `write_answer`. `write_answer` streams
 * the body when it comes from a file, or when the override asks for padding, truncation or
 * chunking. The control methods set the probe and session-requirement state under `mutex_`,
 * `probe_answer` and `route_page` read that state on each request, and `state` reports it.
 */
#include "site.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <thread>

#include <openssl/ssl.h>

#include "pages.hpp"

namespace qlm_cloud {

namespace {

// Report bodies larger than 64 KiB are answered as a bad report without being parsed.
constexpr std::size_t kMaxReportBytes = 64 * 1024;
// The limit counts distinct names across every Cookie header of the request. A repeated name
// overwrites its earlier value and does not raise the count.
constexpr std::size_t kMaxCookies = 64;
// Upper bound on how long a page's long poll for actions is held open before it gets an answer.
constexpr std::chrono::seconds kActionWait{25};
const std::string kApiPrefix = "/api/v1/desktop-auth/";

// When `s` is shorter than `prefix`, `compare` sees the whole of `s`, so the result is simply
// false.
bool starts_with(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// Skips the leading '/' and keeps empty segments. For example, "/a/b" gives ["a","b"], "/a/" gives
// ["a",""], "/" gives [""], and "" gives an empty vector.
std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 1;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Strips only spaces and tabs. A string made only of those becomes "".
std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// Each "name=value" piece is trimmed, but its value is not unquoted or decoded. A piece with no
// '=' or an empty name is dropped. When a name repeats, the later value wins.
Json cookies_of(const httplib::Request& req) {
  Json out = Json::object();
  for (std::size_t i = 0; i < req.get_header_value_count("Cookie"); ++i) {
    std::string header = req.get_header_value("Cookie", i);
    std::size_t start = 0;
    while (start < header.size() && out.size() < kMaxCookies) {
      auto end = header.find(';', start);
      if (end == std::string::npos) end = header.size();
      std::string pair = trim(header.substr(start, end - start));
      auto eq = pair.find('=');
      if (eq != std::string::npos && eq > 0) out[pair.substr(0, eq)] = pair.substr(eq + 1);
      start = end + 1;
    }
  }
  return out;
}

// Returns -1 for any character that is not a hex digit, which the decoder uses to leave a bad
// escape as it is.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One value of an application/x-www-form-urlencoded body.
std::string form_value(const std::string& body, const std::string& key) {
  // Using `<=` lets the loop look at the piece after a trailing '&'. It stops once `start` passes
  // the end.
  std::size_t start = 0;
  while (start <= body.size()) {
    auto end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    std::string piece = body.substr(start, end - start);
    auto eq = piece.find('=');
    // A bare key with no '=' does not match. The first matching piece wins, and keys are compared
    // undecoded.
    if (piece.substr(0, eq) == key && eq != std::string::npos) {
      std::string raw = piece.substr(eq + 1), out;
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '+') {
          out += ' ';
        } else if (raw[i] == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 &&
                   hex_value(raw[i + 2]) >= 0) {
          // For example, "%41" decodes to 'A'. Escapes such as "%4" or "%zz" are copied literally.
          out += static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
          i += 2;
        } else {
          out += raw[i];
        }
      }
      return out;
    }
    start = end + 1;
  }
  // A missing key and an empty value both come back as "".
  return "";
}

// The console's route words and their page titles.
std::optional<std::string> console_title(const std::vector<std::string>& segments) {
  static const std::map<std::string, std::string> titles = {
      {"dashboard", "工作台"}, {"tasks", "任务"},    {"review", "审核"},
      {"imports", "导入"},     {"contents", "内容"}, {"calendar", "日历"},
      {"accounts", "账号"},    {"settings", "设置"}};
  // Only one or two segments can name a console page, so "/" (one empty segment) and deeper paths
  // get no title.
  if (segments.empty() || segments.size() > 2) return std::nullopt;
  auto it = titles.find(segments[0]);
  if (it == titles.end()) return std::nullopt;
  if (segments.size() == 1) return it->second;
  // A trailing slash, as in "/tasks/", leaves an empty second segment and so yields no title.
  if (segments[1].empty()) return std::nullopt;
  if (segments[0] == "contents" && segments[1] == "new") return std::string("新建内容");
  // For example, "/tasks/42" gives the tasks title, then " · ", then "42".
  return it->second + " · " + segments[1];
}

// Safe local redirect target: a path on this origin.
bool local_path(const std::string& p) {
  // Requires a single leading '/'. "//host" would be protocol-relative, and backslashes and
  // control characters are refused. An empty string fails the first test, so `enter` falls back to
  // "/dashboard".
  return starts_with(p, "/") && !starts_with(p, "//") && p.find('\\') == std::string::npos &&
         std::none_of(p.begin(), p.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// A page whose connection closed while it waited for actions.
bool peer_gone(const httplib::Request& req) {
  // Plain connections always count as present, so they wait out the full action timeout.
  if (!req.ssl) return false;
  int fd = SSL_get_fd(req.ssl);
  if (fd < 0) return true;
  // A zero timeout makes this a non-blocking check. Readable data alone does not count as gone;
  // only hang-up or error flags do.
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

// Matches on the suffix only. Every other file is served as `application/octet-stream`.
std::string content_type_for(const std::string& path) {
  auto ends = [&](const char* ext) {
    std::size_t n = std::strlen(ext);
    return path.size() >= n && path.compare(path.size() - n, n, ext) == 0;
  };
  if (ends(".json")) return "application/json";
  if (ends(".minisig") || ends(".sig") || ends(".txt")) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

// Owns the open descriptor. The provider lambdas share it through a `shared_ptr`, so the file
// stays open until the last provider copy is destroyed.
struct Source {
  std::string body;
  int fd = -1;
  ~Source() {
    if (fd >= 0) ::close(fd);
  }
};

// Writes the answer, streaming when it is a file or when the override asks
// for a truncated, padded or chunked body.
void write_answer(httplib::Response& res, const Answer& a, const Override* ov) {
  res.status = a.status;
  for (const auto& [k, v] : a.headers) res.set_header(k, v);
  bool stream = a.file || (ov && (ov->truncate_at || ov->pad_to || ov->chunked));
  if (!stream) {
    res.set_content(a.body, a.content_type);
    return;
  }
  auto src = std::make_shared<Source>();
  std::size_t real = a.body.size();
  if (a.file) {
    // With `O_NOFOLLOW` the open fails if the final component is a symlink. A file removed since
    // `update_file` checked it also fails here and becomes a 404.
    src->fd = ::open(a.file->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (src->fd < 0) {
      res.status = 404;
      res.set_content("{\"code\":\"not_found\",\"message\":\"file went away\"}", "application/json");
      return;
    }
    // The size recorded at `lstat` time is used. If the file shrinks before it is read, `pread`
    // comes up short and the connection is ended.
    real = a.file_size;
  } else {
    src->body = a.body;
  }
  // Padding only lengthens the body. For example, a 10-byte body with `pad_to` 100 sends 100
  // bytes, the last 90 of them spaces from the `buf` fill.
  std::size_t total = std::max(real, ov && ov->pad_to ? *ov->pad_to : 0);
  std::optional<std::size_t> cut = ov ? ov->truncate_at : std::nullopt;
  auto produce = [src, real, total, cut](std::size_t offset, std::size_t want,
                                         httplib::DataSink& sink) {
    if (cut && offset >= *cut) return false;  // ends the connection mid-body
    // Writes at most 64 KiB per call. For example, with total 100 and cut 40, the first call sends
    // 40 bytes and the next returns false, so the client receives 40 of the 100 announced bytes.
    std::size_t n = std::min({want, total - offset, std::size_t{65536}});
    if (cut) n = std::min(n, *cut - offset);
    // Bytes past the real body stay as spaces, and that is the padding.
    std::string buf(n, ' ');
    if (offset < real) {
      std::size_t from_source = std::min(n, real - offset);
      if (src->fd >= 0) {
        ssize_t got = ::pread(src->fd, buf.data(), from_source, static_cast<off_t>(offset));
        if (got != static_cast<ssize_t>(from_source)) return false;
      } else {
        std::memcpy(buf.data(), src->body.data() + offset, from_source);
      }
    }
    return sink.write(buf.data(), n);
  };
  // Chunked answers carry no Content-Length. `done()` ends the stream once `offset` reaches
  // `total`, while a truncation ends it without the final chunk.
  if (ov && ov->chunked) {
    res.set_chunked_content_provider(a.content_type,
                                     [produce, total](std::size_t offset, httplib::DataSink& sink) {
                                       if (offset >= total) {
                                         sink.done();
                                         return true;
                                       }
                                       return produce(offset, total - offset, sink);
                                     });
  } else if (total == 0) {
    res.set_content("", a.content_type);
  } else {
    // The provider path announces `total` as Content-Length, even when a truncation will stop
    // short of it.
    res.set_content_provider(total, a.content_type,
                             [produce](std::size_t offset, std::size_t length,
                                       httplib::DataSink& sink) {
                               return produce(offset, length, sink);
                             });
  }
}

}  // namespace

// Keeps references to the shared services, which must outlive this `Site`.
Site::Site(Options options, AuthService& auth, Overrides& overrides, RequestLog& log,
           PageChannel& pages)
    : options_(std::move(options)), auth_(auth), overrides_(overrides), log_(log), pages_(pages) {}

// The label picks `route_main` or `route_other` in `serve` and tags log lines and page reports.
void Site::install_main(httplib::Server& server) { install(server, "main"); }
void Site::install_other(httplib::Server& server) { install(server, "other"); }

void Site::install(httplib::Server& server, const std::string& label) {
  // Bodies over 1 MiB are refused by the library. The error handler then answers with "too_large".
  server.set_payload_max_length(1 << 20);
  // Console plumbing is skipped here too, because pages long-poll it constantly.
  server.set_logger([label](const httplib::Request& req, const httplib::Response& res) {
    if (starts_with(req.path, "/_console/")) return;
    // The path only: queries may hold tickets and codes.
    log_line(label + " " + req.method + " " + req.path + " -> " + std::to_string(res.status));
  });
  server.set_pre_routing_handler([this, label](const httplib::Request& req,
                                               httplib::Response& res) {
    // A request without Content-Length or chunked coding has no body; the
    // library would wait for the connection to close, so answer it here.
    if (req.method != "GET" && req.method != "HEAD" && !req.has_header("Content-Length") &&
        !req.has_header("Transfer-Encoding")) {
      serve(label, req, res);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    // A streamed answer (padded, truncated, chunked) has its body still to come.
    if (!res.body.empty() || res.content_provider_) return;
    // Only answers still without a body get this JSON error. Bodies already set by `serve` are
    // left unchanged.
    std::string code = res.status == 413 ? "too_large" : "bad_request";
    res.set_content(dump({{"code", code}, {"message", "请求无法处理"}}), "application/json");
  });
  // Every method is registered for every path, so all routing decisions happen in `serve` and the
  // route methods.
  auto all = [this, label](const httplib::Request& req, httplib::Response& res) {
    serve(label, req, res);
  };
  server.Get(".*", all);
  server.Post(".*", all);
  server.Put(".*", all);
  server.Patch(".*", all);
  server.Delete(".*", all);
  server.Options(".*", all);
}

void Site::serve(const std::string& label, const httplib::Request& req, httplib::Response& res) {
  // The pages' own plumbing would drown the log.
  bool logged = !starts_with(req.path, "/_console/");
  // A sequence of 0 stands for "not logged", and `finish` is skipped for it.
  std::uint64_t seq = logged ? log_.begin(label, req) : 0;
  std::optional<Override> ov = overrides_.take(req.method, req.path);
  // The delay and the hold block this worker thread before any routing runs.
  if (ov && ov->delay.count() > 0) std::this_thread::sleep_for(ov->delay);
  if (ov && ov->hold) overrides_.wait_for_release();
  Answer a;
  try {
    // A replacing override skips routing entirely, so the auth service and pages see nothing of
    // the request.
    if (ov && ov->replaces()) a = ov->answer();
    else a = label == "main" ? route_main(req) : route_other(req);
  } catch (const std::exception& e) {
    // Any exception thrown while routing becomes a 500 JSON answer carrying its message.
    a = Answer::error(500, "internal", e.what());
  }
  // Applied to both routed and replaced answers, before logging, so the log records the status the
  // client is sent.
  if (ov) ov->apply(a);
  if (logged) log_.finish(seq, a.status);
  write_answer(res, a, ov ? &*ov : nullptr);
}

Answer Site::route_main(const httplib::Request& req) {
  const std::string& path = req.path;
  // The API, console plumbing and device routes come before the method check because they accept
  // POST.
  if (starts_with(path, "/api/")) return route_api(req);
  if (starts_with(path, "/_console/")) return route_console_plumbing("main", req);
  if (path == "/device") return device(req);
  bool get = req.method == "GET" || req.method == "HEAD";
  if (!get) return Answer::text("method not allowed\n", 405);
  if (path == "/" || starts_with(path, "/_hop/")) return probe_answer(path);
  if (path == "/enter") return enter(req);
  if (starts_with(path, "/desktop/")) return update_file(path);
  // Requests for static chunks always get a 404, which gives the chunk test pages a missing chunk.
  if (starts_with(path, "/_next/static/")) return Answer::text("chunk not found\n", 404);
  return route_page(req);
}

// The other origin serves only plumbing, the embed page that points back at the main origin, and
// 404 pages.
Answer Site::route_other(const httplib::Request& req) {
  if (starts_with(req.path, "/_console/")) return route_console_plumbing("other", req);
  if (req.method != "GET" && req.method != "HEAD") return Answer::text("method not allowed\n", 405);
  if (req.path == "/_frame/embed") return Answer::html(embed_page(options_.origin));
  return Answer::html(not_found_page(req.path), 404);
}

Answer Site::route_api(const httplib::Request& req) {
  // Unknown operations get a 404 before the method is checked. A GET to a known operation gets a
  // 405 instead.
  if (!starts_with(req.path, kApiPrefix))
    return Answer::error(404, "not_found", "没有这个接口");
  std::string op = req.path.substr(kApiPrefix.size());
  static const char* ops[] = {"start", "poll", "token", "refresh", "web-session", "revoke"};
  if (std::find(std::begin(ops), std::end(ops), op) == std::end(ops))
    return Answer::error(404, "not_found", "没有这个接口");
  if (req.method != "POST") return Answer::error(405, "method_not_allowed", "只接受 POST");
  // The header value is empty when absent. Only `web-session` and `revoke` receive it.
  std::string authorization = req.get_header_value("Authorization");
  if (op == "start") return auth_.start(req.body);
  if (op == "poll") return auth_.poll(req.body);
  if (op == "token") return auth_.token(req.body);
  if (op == "refresh") return auth_.refresh(req.body);
  if (op == "web-session") return auth_.web_session(authorization, req.body);
  // The operation list was already checked, so the only one left here is `revoke`.
  return auth_.revoke(authorization, req.body);
}

Answer Site::route_console_plumbing(const std::string& label, const httplib::Request& req) {
  const std::string& path = req.path;
  if (path == "/_console/app.js") {
    Answer a = Answer::text(kAppScript);
    a.content_type = "text/javascript; charset=utf-8";
    return a;
  }
  if (path == "/_console/style.css") {
    Answer a = Answer::text(kStyleSheet);
    a.content_type = "text/css; charset=utf-8";
    return a;
  }
  if (path == "/_console/actions" && req.method == "GET") {
    std::string channel = req.get_param_value("channel");
    // Only the "top" and "frame" channels exist. Any other value, including an empty one, is
    // refused.
    if (channel != "top" && channel != "frame") return Answer::text("bad channel\n", 400);
    // Blocks for up to 25 seconds, or until `peer_gone` reports the page's connection closed.
    Json actions = pages_.wait(channel, kActionWait, [&req] { return peer_gone(req); });
    Answer a = Answer::json(200, actions);
    a.headers.emplace_back("Cache-Control", "no-store");
    return a;
  }
  if (path == "/_console/report" && req.method == "POST") {
    // The size is checked before parsing, and only a JSON object is accepted.
    auto v = req.body.size() <= kMaxReportBytes ? parse_json(req.body) : std::nullopt;
    if (!v || !v->is_object()) return Answer::text("bad report\n", 400);
    // The report is tagged with the label of the server that received it.
    pages_.report(label, std::move(*v));
    return Answer::text("", 204);
  }
  return Answer::text("not found\n", 404);
}

Answer Site::probe_answer(const std::string& path) {
  Probe p;
  {
    std::lock_guard lock(mutex_);
    // The probe is copied under the lock, so the sleep below does not hold `mutex_`.
    p = probe_;
  }
  int hop = 0;
  if (path == "/") {
    // The delay applies only to "/", not to each hop.
    if (p.delay.count() > 0) std::this_thread::sleep_for(p.delay);
  } else {
    // A non-numeric hop parses as 0. With `redirects` 2, "/" goes to "/_hop/1", then "/_hop/2",
    // and hop 2 ends the chain.
    hop = std::atoi(path.c_str() + std::strlen("/_hop/"));
  }
  if (hop < p.redirects) return Answer::redirect("/_hop/" + std::to_string(hop + 1));
  // The configured status is both the page's content and its HTTP status.
  if (p.status) return Answer::html(entry_page(*p.status), *p.status);
  return Answer::redirect("/dashboard");
}

Answer Site::enter(const httplib::Request& req) {
  auto cookie = auth_.redeem_ticket(req.get_param_value("ticket"));
  // An unknown or already redeemed ticket is sent back to the login page.
  if (!cookie) return Answer::redirect("/login?error=ticket");
  std::string next = req.get_param_value("next");
  Answer a = Answer::redirect(local_path(next) ? next : "/dashboard");
  // The session cookie lasts 86400 seconds, one day, and is sent only over HTTPS and withheld from
  // scripts.
  a.headers.emplace_back("Set-Cookie", std::string(kSessionCookie) + "=" + *cookie +
                                           "; Path=/; Max-Age=86400; HttpOnly; Secure; SameSite=Lax");
  a.headers.emplace_back("Cache-Control", "no-store");
  return a;
}

Answer Site::device(const httplib::Request& req) {
  if (req.method == "POST") {
    std::string code = form_value(req.body, "code");
    std::string action = form_value(req.body, "action");
    // Any other action is ignored, but the browser is still redirected back to the code's page.
    if (action == "approve" || action == "deny") auth_.decide_by_code(code, action == "approve");
    // A 303 makes the browser follow with a GET, so reloading does not post the decision again.
    return Answer::redirect("/device?code=" + url_encode(code), 303);
  }
  if (req.method != "GET" && req.method != "HEAD") return Answer::text("method not allowed\n", 405);
  std::string code = req.get_param_value("code");
  // An empty code skips the lookup and the page shows no request.
  auto request = code.empty() ? std::nullopt : auth_.request_by_code(code);
  // The full code is used for the lookup. Only the echoed copy is cut to 64 characters.
  return Answer::html(device_page(request, code.substr(0, 64)));
}

Answer Site::update_file(const std::string& path) {
  if (!options_.update_dir) return Answer::error(404, "not_found", "没有更新目录");
  // For example, "/desktop/x/y" becomes "/x/y" and then ["x","y"], while "/desktop/" yields one
  // empty segment and a 404.
  auto segments = split_path(path.substr(std::strlen("/desktop")));
  std::filesystem::path file = *options_.update_dir;
  for (const auto& s : segments) {
    // Rejects empty names, names starting with '.' (so ".." and hidden files), names over 128
    // characters and any character outside letters, digits and ". - _ +".
    bool ok = !s.empty() && s[0] != '.' && s.size() <= 128 &&
              std::all_of(s.begin(), s.end(), [](unsigned char c) {
                return std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '+';
              });
    if (!ok) return Answer::error(404, "not_found", "没有这个文件");
    file /= s;
  }
  struct stat st{};
  // `lstat` does not follow a final symlink, so symlinks and directories both fail `S_ISREG` and
  // get a 404.
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return Answer::error(404, "not_found", "没有这个文件");
  Answer a;
  a.file = file.string();
  a.file_size = static_cast<std::size_t>(st.st_size);
  a.content_type = content_type_for(file.string());
  a.headers.emplace_back("Cache-Control", "no-store");
  return a;
}

Answer Site::route_page(const httplib::Request& req) {
  PageContext c;
  // The query is kept for the page unless the target exceeds 2048 characters, in which case only
  // the path is kept.
  c.path = req.target.size() <= 2048 ? req.target : req.path;
  c.cookies = cookies_of(req);
  // A visitor is looked up only when the session cookie is present. Otherwise `visitor` stays
  // empty.
  if (c.cookies.contains(kSessionCookie)) c.visitor = auth_.visitor(c.cookies[kSessionCookie]);
  c.other_origin = options_.other_origin;
  const std::string& path = req.path;

  // Any path beginning with "/login" gets the login page, including its query forms.
  if (starts_with(path, "/login")) return Answer::html(login_page(c));
  if (path == "/_test/links") return Answer::html(links_page(c));
  if (path == "/_test/frame") return Answer::html(frame_page(c));
  if (path == "/_test/chunk") {
    std::string kind = req.get_param_value("kind");
    // Any unrecognised or missing kind falls back to "script".
    if (kind != "css" && kind != "import" && kind != "error") kind = "script";
    return Answer::html(chunk_page(c, kind));
  }
  if (path == "/_test/blank") return Answer::html(blank_page());

  auto title = console_title(split_path(path));
  if (!title) return Answer::html(not_found_page(path), 404);
  bool require;
  {
    std::lock_guard lock(mutex_);
    require = require_session_;
  }
  // The login redirect carries only the path, so the query is lost on the way back.
  if (require && !c.visitor) return Answer::redirect("/login?next=" + url_encode(path));
  Answer a = Answer::html(console_page(c, *title));
  a.headers.emplace_back("Cache-Control", "no-store");
  return a;
}

Answer Site::control_probe(const Json& params) {
  if (!params.is_object()) return Answer::json(400, {{"error", "expected an object"}});
  Probe p;
  // A missing or null status clears it, and the probe chain then ends at "/dashboard".
  const Json status = params.value("status", Json());
  if (!status.is_null()) {
    if (!status.is_number_integer() || status.get<int>() < 100 || status.get<int>() > 599)
      return Answer::json(400, {{"error", "status must be an integer from 100 to 599"}});
    p.status = status.get<int>();
  }
  auto delay = as_count(params.value("delay_ms", Json(0)));
  auto redirects = as_count(params.value("redirects", Json(0)));
  // Both values default to 0 when absent. The call is refused if `as_count` rejects either one or
  // `redirects` exceeds 50.
  if (!delay || !redirects || *redirects > 50)
    return Answer::json(400, {{"error", "delay_ms and redirects (at most 50) must be non-negative integers"}});
  // The delay is capped at 600000 ms, ten minutes.
  p.delay = std::chrono::milliseconds(std::min<std::uint64_t>(*delay, 600000));
  p.redirects = static_cast<int>(*redirects);
  // The whole probe is replaced, so any field not given falls back to its default.
  std::lock_guard lock(mutex_);
  probe_ = p;
  return Answer::json(200, {{"ok", true}});
}

Answer Site::control_console(const Json& params) {
  // A non-object or a missing key yields null, which fails the boolean check.
  const Json require = params.is_object() ? params.value("require_session", Json()) : Json();
  if (!require.is_boolean()) return Answer::json(400, {{"error", "require_session must be a boolean"}});
  std::lock_guard lock(mutex_);
  require_session_ = require.get<bool>();
  return Answer::json(200, {{"ok", true}});
}

Json Site::state() {
  std::lock_guard lock(mutex_);
  // `status` is null when unset, and the delay is reported in milliseconds.
  return {{"probe",
           {{"status", probe_.status ? Json(*probe_.status) : Json()},
            {"delay_ms", probe_.delay.count()},
            {"redirects", probe_.redirects}}},
          {"require_session", require_session_}};
}

}  // namespace qlm_cloud
