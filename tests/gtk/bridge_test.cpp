// The page bridge of the GTK backend on a real display: a page served from
// the private scheme calls native commands, listens to events, receives a
// 25 MiB binary answer, and embeds foreign frames that try to reach the
// native handler on their own. With --bench it measures round trips instead.
//
// Run under Xvfb (see tests/gtk.cmake). Exit code 0 when every check passed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../support/wait.h"
#include "platform/gtk/gtk_platform.h"

using namespace qlm::platform;
using namespace std::chrono_literals;

namespace {

// Size of the binary answer for the 'big' command, 26214400 bytes; the bench page repeats the same
// product to check each answer it gets.
constexpr size_t kBigSize = 25 * 1024 * 1024;
using qlm::test::kWaitLimit;
// The tests' limit, for the pages' own waits.
const std::string kPageLimit =
    "const LIMIT_MS = " + std::to_string(std::chrono::milliseconds(kWaitLimit).count()) + ";";

// ---- A tiny HTTP server on 127.0.0.1 for the cross-origin frame ----

class FrameServer {
 public:
  // One canned response: the status line and Content-Length are added by serve(), so head holds
  // only the other header lines, each ending in CRLF.
  struct Page {
    std::string head;  // content type and further header lines
    std::string body;
    // Promises a byte more than the body and keeps the connection open.
    bool hang = false;
  };
  // Binds a listening socket to the loopback address on port 0, so the kernel picks a free port,
  // then reads that port back with getsockname. Serving starts on its own thread before the
  // constructor returns, so url() is usable at once. A failed bind or listen ends the process with
  // exit code 2.
  explicit FrameServer(std::map<std::string, Page> pages) : pages_(std::move(pages)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 8) != 0) {
      std::perror("frame server");
      std::exit(2);
    }
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The serving thread checks stop_ between polls of at most 100 ms, so join waits at most about
  // that long. Sockets held open for hanging pages are closed only here, after the thread is gone.
  ~FrameServer() {
    stop_ = true;
    thread_.join();
    for (int c : held_) close(c);
    close(fd_);
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  // Handles one connection at a time: read the request head, answer from pages_, then close the
  // socket or keep it. Each wait is bounded, by 100 ms for accept and 2 s for each read, so a
  // silent client cannot stall shutdown for long.
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string request;
      char buf[2048];
      // Reads until the blank line that ends the header block, or until 64 KiB has arrived. Any
      // request body is ignored.
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 2000) <= 0) break;
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      // The request line "GET /frame HTTP/1.1" becomes "/frame". A line that does not start with
      // "GET " is kept whole, matches no page and gets the 404.
      std::string path = request.substr(0, request.find("\r\n"));
      if (path.rfind("GET ", 0) == 0) path = path.substr(4, path.find(' ', 4) - 4);
      auto it = pages_.find(path);
      std::string body = it != pages_.end() ? it->second.body : "not found";
      const bool hang = it != pages_.end() && it->second.hang;
      // For a hanging page the Content-Length is one byte more than what is sent. For example, the
      // 4096-byte hang.bin announces 4097, so the client keeps waiting for a byte that never
      // comes.
      std::string head = std::string("HTTP/1.1 ") + (it != pages_.end() ? "200 OK" : "404 Not Found") +
                         "\r\n" + (it != pages_.end() ? it->second.head : "Content-Type: text/plain\r\n") +
                         "Content-Length: " + std::to_string(body.size() + (hang ? 1 : 0)) +
                         "\r\nConnection: close\r\n\r\n";
      std::string out = head + body;
      size_t off = 0;
      while (off < out.size()) {
        // A client that stops reading (a cancelled download) must not end the test.
        ssize_t n = send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      // A hanging connection is never closed here. The client is left waiting until the download
      // is cancelled or the server is destroyed.
      if (hang)
        held_.push_back(c);
      else
        close(c);
    }
  }

  std::map<std::string, Page> pages_;
  // Touched only by the serving thread until join in the destructor, so it needs no lock.
  std::vector<int> held_;  // serving thread only, then the destructor
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor writes it while serve() reads it on another thread.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---- Pages ----

// A foreign frame: it has no bridge, so it tries the native channel itself.
const char* kFrameHtml = R"HTML(<!doctype html><meta charset="utf-8"><script>
(() => {
  const out = { frame: FRAME_NAME, handler: false, posted: 0, bridgeHere: typeof window.__QLM_BRIDGE__ !== 'undefined', initHere: typeof window.__initRan !== 'undefined', parentBlocked: false };
  try {
    const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qlmIpc;
    out.handler = !!h;
    if (h) {
      const fake = '0123456789abcdef0123456789abcdef';
      const send = (text) => { h.postMessage(text); out.posted++; };
      send(fake + ' invoke ' + JSON.stringify({ id: 1, cmd: 'evil_made_up_nonce' }));
      send(fake + ' hello');
      send(fake + ' invoke ' + JSON.stringify({ id: 2, cmd: 'evil_after_fake_hello' }));
      send('invoke ' + JSON.stringify({ id: 3, cmd: 'evil_without_nonce' }));
    }
  } catch (e) { out.error = String(e); }
  try { parent.__QLM_BRIDGE__.invoke('evil_through_parent'); } catch (e) { out.parentBlocked = true; }
  parent.postMessage(out, '*');
})();
</script>)HTML";

// The page learns its own nonce the way any of its scripts could (an answer
// carries it, and a getter on Object.prototype sees the answer as the bridge
// reads it); the point is what happens to that nonce once the document is
// gone.
const char* kLeakJs = R"JS(
function leakNonce(B) {
  let nonce = null;
  Object.defineProperty(Object.prototype, 'blob', {
    configurable: true,
    get() {
      if (typeof this.n === 'string' && this.t === 'answer') nonce = this.n;
      return undefined;
    },
  });
  return B.invoke('noop').then(() => {
    delete Object.prototype.blob;
    return nonce;
  });
}
const post = (text) => window.webkit.messageHandlers.qlmIpc.postMessage(text);
)JS";

// Builds the first page. It embeds a cross-origin frame from the loopback server and adds a
// sandboxed srcdoc frame of its own. It runs its checks through the bridge and sends the results
// with 'report'. Then it moves to page2.html, passing its leaked nonce in the URL fragment so the
// next document can replay it.
std::string page1_html(int port) {
  return std::string(R"HTML(<!doctype html><meta charset="utf-8"><title>bridge</title>
<body><div data-qlm-drag-region style="height:20px">drag</div>
<iframe src="http://127.0.0.1:)HTML") + std::to_string(port) + R"HTML(/frame"></iframe>
<script>)HTML" + kLeakJs + R"HTML(
const FRAME_HTML = )HTML" + [] {
    // The frame's HTML as a JS string literal.
    std::string s = "\"";
    // Escapes the frame HTML into a double-quoted JS literal. Quotes and backslashes get a
    // backslash, and newlines become \n.
    for (char c : std::string(kFrameHtml)) {
      if (c == '"' || c == '\\') s += '\\';
      if (c == '\n') { s += "\\n"; continue; }
      // s always starts with the opening quote, so back() never sees an empty string. For example,
      // "</script>" is written as "<\/script>", which the HTML parser does not treat as the end of
      // the outer script.
      if (c == '/' && s.back() == '<') s += '\\';  // keep "</script>" from ending this script
      s += c;
    }
    return s + "\"";
  }() + R"HTML(;
const frameReports = [];
window.addEventListener('message', (e) => { if (e.data && e.data.frame) frameReports.push(e.data); });
const B = window.__QLM_BRIDGE__;
const results = [];
const check = (name, ok, detail) => results.push({ name, ok: !!ok, detail: detail === undefined ? '' : String(detail) });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
)HTML" + kPageLimit + R"HTML(

async function main() {
  try {
    window.__QLM_BRIDGE__ = null;
    check('bridge cannot be replaced', window.__QLM_BRIDGE__ === B && Object.isFrozen(B));
    check('init script ran once, after the bridge', window.__initRan === 1 && window.__bridgeFirst === true,
          window.__initRan + ' ' + window.__bridgeFirst);
    check('user agent', navigator.userAgent === 'QlmBridgeTest/1.0', navigator.userAgent);

    const sandboxed = document.createElement('iframe');
    sandboxed.setAttribute('sandbox', 'allow-scripts');
    sandboxed.srcdoc = FRAME_HTML.replace('FRAME_NAME', "'srcdoc'");
    document.body.appendChild(sandboxed);

    const tricky = { s: 'a\u2028b\u2029c<\/script><!-- "q" \\ \'', n: 1.5, list: [1, null, true], name: '溪石舟' };
    const echoed = await B.invoke('echo', tricky);
    check('echo round trip', JSON.stringify(echoed.args) === JSON.stringify(tricky), JSON.stringify(echoed));
    check('url is the document', echoed.url === location.href, echoed.url);

    try { await B.invoke('fail_object'); check('error object rejects', false); }
    catch (e) { check('error object rejects', e && e.code === 'forbidden', JSON.stringify(e)); }
    try { await B.invoke('fail_text'); check('error text rejects', false); }
    catch (e) { check('error text rejects', e === 'forbidden', e); }
    try { await B.invoke('plugin:nope|x'); check('unknown framework op', false); }
    catch (e) { check('unknown framework op', e === 'unknown framework command', e); }

    const seen = [];
    const unlisten = await B.listen('test://tick', (payload) => seen.push(payload));
    const answer = await B.invoke('emit_then_answer', { event: 'test://tick', values: [1, 2] });
    check('two events then the answer, in order', JSON.stringify(seen) === '[1,2]' && answer === 'answered',
          JSON.stringify(seen) + ' ' + answer);
    await unlisten();
    await B.invoke('emit_then_answer', { event: 'test://tick', values: [3] });
    check('no events after unlisten', JSON.stringify(seen) === '[1,2]', JSON.stringify(seen));

    const raw = await B.invoke('raw_length', new Uint8Array([1, 2, 3, 250]));
    check('raw payload', raw === 4, raw);

    const buf = await B.invoke('big');
    check('big answer is an ArrayBuffer', buf instanceof ArrayBuffer, Object.prototype.toString.call(buf));
    const bytes = new Uint8Array(buf);
    let h = 0x811c9dc5;
    for (let i = 0; i < bytes.length; i++) { h ^= bytes[i]; h = Math.imul(h, 16777619) >>> 0; }
    await B.invoke('big_check', { size: bytes.length, fnv: h });

    // An event and a big answer queued together still arrive in order.
    const order = [];
    const un2 = await B.listen('test://mixed', (payload) => order.push('event' + payload));
    const mixed = B.invoke('event_big_event').then((b) => order.push('big' + b.byteLength));
    await mixed;
    // The second event left before any later answer.
    await B.invoke('noop');
    check('event, big answer, event in order', JSON.stringify(order) === '["event1","big1048576","event2"]', JSON.stringify(order));
    await un2();

    const nonce = await leakNonce(B);
    check('nonce is 128 bits of hex', /^[0-9a-f]{32}$/.test(nonce || ''), nonce);
    // The top document itself may use the channel directly with its nonce.
    post(nonce + ' invoke ' + JSON.stringify({ id: 999999, cmd: 'direct_with_nonce' }));

    for (const end = Date.now() + LIMIT_MS; frameReports.length < 2 && Date.now() < end;) await sleep(100);
    check('both foreign frames ran', frameReports.length === 2, JSON.stringify(frameReports));
    for (const f of frameReports) {
      check(f.frame + ' frame had the channel and posted', f.handler && f.posted === 4 && !f.error, JSON.stringify(f));
      check(f.frame + ' frame has no bridge or init script and cannot reach the parent',
            !f.bridgeHere && !f.initHere && f.parentBlocked, JSON.stringify(f));
    }
    await B.invoke('report', results);
    location.href = 'page2.html#' + nonce;
  } catch (e) {
    check('page 1 script', false, (e && e.stack) || e);
    await B.invoke('report', results);
  }
}
main();
</script>)HTML";
}

// Builds the second page. It first replays the previous document's nonce, which must be refused.
// It then leaks its own nonce and compares it with the old one. Next it triggers a refused
// navigation and a popup, and waits on 'refusals_decided' until both have reached the hooks.
// Finally it starts three downloads from the loopback server and reports with 'page2_done'.
std::string page2_html(int port) {
  return std::string(R"HTML(<!doctype html><meta charset="utf-8"><title>second</title><body><script>)HTML") + kLeakJs +
         "const SERVER_PORT = " + std::to_string(port) + ";" + R"HTML(
const B = window.__QLM_BRIDGE__;
(async () => {
  const old = location.hash.slice(1);
  // The previous document's nonce, replayed by this one.
  post(old + ' invoke ' + JSON.stringify({ id: 1, cmd: 'stale_nonce' }));
  post(old + ' hello');
  post(old + ' invoke ' + JSON.stringify({ id: 2, cmd: 'stale_after_hello' }));
  const mine = await leakNonce(B);
  // A navigation the hook refuses leaves this page where it is; a new
  // window is never opened.
  location.href = 'blocked.html';
  const link = document.createElement('a');
  link.href = 'popup.html';
  link.target = '_blank';
  document.body.appendChild(link);
  link.click();
  // Answered once the window's hooks have decided both.
  await B.invoke('refusals_decided');
  // One download the hook accepts, one it refuses, one that stops coming
  // (served as attachments from the loopback server; the private scheme
  // cannot be downloaded).
  for (const path of ['/file.bin', '/refuse.bin', '/hang.bin']) {
    const f = document.createElement('iframe');
    f.src = 'http://127.0.0.1:' + SERVER_PORT + path;
    document.body.appendChild(f);
  }
  await B.invoke('page2_done', { fresh: /^[0-9a-f]{32}$/.test(mine || '') && mine !== old });
})();
</script>)HTML";
}

// Benchmark page. It makes 20 warm-up pings, then 20 batches of 10 timed pings, each batch's time
// divided by 10. It then makes 5 timed 25 MiB answers and sends medians and means with
// 'bench_result'. Any thrown error is sent instead as { error }.
const char* kBenchHtml = R"HTML(<!doctype html><meta charset="utf-8"><script>
const B = window.__QLM_BRIDGE__;
const median = (xs) => { const s = xs.slice().sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
(async () => {
  for (let i = 0; i < 20; i++) await B.invoke('ping', { i });
  // The page clock ticks in whole milliseconds: time batches of 10 calls.
  const small = [];
  let total = 0;
  for (let b = 0; b < 20; b++) {
    const t = performance.now();
    for (let i = 0; i < 10; i++) await B.invoke('ping', { i });
    const dt = performance.now() - t;
    total += dt;
    small.push(dt / 10);
  }
  const big = [];
  for (let i = 0; i < 5; i++) {
    const t = performance.now();
    const b = await B.invoke('big');
    big.push(performance.now() - t);
    if (b.byteLength !== 25 * 1024 * 1024) throw new Error('size ' + b.byteLength);
  }
  await B.invoke('bench_result', { small_calls: 200, small_median_ms: median(small), small_mean_ms: total / 200,
                                   big_calls: big.length,
                                   big_median_ms: median(big), big_min_ms: Math.min(...big) });
})().catch((e) => B.invoke('bench_result', { error: String(e) }));
</script>)HTML";

// Fills kBigSize bytes from a 32-bit xorshift generator (shifts 13, 17, 5), taking the top byte of
// each state, so the content is the same on every run. It returns the 32-bit FNV-1a hash through
// fnv. Page 1 computes the same hash with Math.imul and sends it back with 'big_check'.
std::vector<uint8_t> make_big(uint32_t* fnv) {
  std::vector<uint8_t> out(kBigSize);
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < out.size(); ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<uint8_t>(x >> 24);
  }
  uint32_t h = 0x811c9dc5u;
  // The uint32_t multiply wraps modulo 2^32. This matches the page's Math.imul(...) >>> 0 step.
  for (uint8_t b : out) h = (h ^ b) * 16777619u;
  *fnv = h;
  return out;
}

// Pages are served under a policy like the application's own: connections
// only to the bridge's answer channel. (Inline scripts keep the test short.)
AssetResponse html(const std::string& text, int frame_port = 0) {
  // Connections are limited to the answer channel's scheme, so the page itself cannot fetch
  // anything else.
  std::string policy =
      "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
      "connect-src qlm-ipc://localhost";
  // Only pages with a foreign frame pass a port. The bench page gets no frame-src entry.
  if (frame_port) policy += "; frame-src http://127.0.0.1:" + std::to_string(frame_port);
  return AssetResponse{200, "text/html; charset=utf-8", std::vector<uint8_t>(text.begin(), text.end()),
                       {{"Content-Security-Policy", policy}}};
}

// ---- Checks ----

struct Checks {
  std::mutex mu;
  int failed = 0;
  int passed = 0;
  // Counts and prints one result under the lock, because checks come from the IPC handler, worker
  // threads, the watchdog and conclude. Each line is flushed at once so the output survives an
  // _Exit.
  void check(bool ok, const std::string& name, const std::string& detail = "") {
    std::lock_guard<std::mutex> g(mu);
    if (ok) {
      ++passed;
      std::printf("ok   %s\n", name.c_str());
    } else {
      ++failed;
      std::printf("FAIL %s%s%s\n", name.c_str(), detail.empty() ? "" : ": ", detail.c_str());
    }
    std::fflush(stdout);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Only an exact "--bench" as the first argument selects the benchmark. The flag is read before
  // the platform is given argc and argv.
  const bool bench = argc > 1 && std::string(argv[1]) == "--bench";
  auto platform = make_gtk_platform(&argc, &argv);
  if (!platform) {
    std::fprintf(stderr, "no display\n");
    return 2;
  }

  Checks checks;
  uint32_t big_fnv = 0;
  // Built once before the loop and captured by reference in 'big' workers. It outlives them,
  // because every worker is joined before main returns.
  const std::vector<uint8_t> big = make_big(&big_fnv);

  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  bool loop_ended = false;
  // Every IPC request is recorded before it is dispatched. This lets conclude prove that no "evil"
  // or "stale" command ever reached the handler.
  std::vector<IpcRequest> requests;
  std::vector<std::string> page_loads;
  std::vector<std::string> navigations;
  std::vector<std::string> new_windows;
  std::vector<std::string> downloads;           // "request <url> <name>" / "finished <url> <ok>"
  std::vector<std::string> window_events;
  bool page2_done = false;
  bool download_done = false;
  bool refusal_seen = false;  // the downloads may come in any order
  // The hanging download: its id, its cancel, whether it has ended.
  uint64_t hang_id = 0;
  std::function<void()> hang_cancel;
  bool hang_done = false;
  std::set<uint64_t> progressed;  // ids of downloads that received bytes
  // The second page waits until its refused navigation and new window have
  // reached the hooks; under `mu`.
  IpcResponder refusals_answer;
  // Must be called with mu held. It answers the stored 'refusals_decided' call only once a
  // navigation to a "blocked" URL and at least one new window have been seen. Whichever of the
  // three events comes last does the answering. std::exchange clears the responder, so the page is
  // answered at most once.
  auto answer_refusals = [&] {
    const bool navigated = std::any_of(navigations.begin(), navigations.end(),
                                       [](const std::string& u) { return u.find("blocked") != std::string::npos; });
    if (!refusals_answer || !navigated || new_windows.empty()) return;
    std::exchange(refusals_answer, nullptr)(IpcAnswer::success(nullptr));
  };
  std::string download_dir;
  {
    char tmpl[] = "/tmp/qlm-gtk-test-XXXXXX";
    // If a private directory cannot be made, downloads go straight to /tmp. That directory is
    // removed with rm -rf at the end.
    download_dir = mkdtemp(tmpl) ? tmpl : "/tmp";
  }
  std::vector<uint8_t> download_body(100 * 1024);
  // Bytes cycle through i*7 truncated to 8 bits. For example, i = 40 gives 280, which is stored as
  // 24.
  for (size_t i = 0; i < download_body.size(); ++i) download_body[i] = static_cast<uint8_t>(i * 7);
  const std::string download_text(download_body.begin(), download_body.end());
  // The cross-origin frame gets FRAME_NAME (10 characters) replaced by 'http', so its report names
  // it. The two attachment pages share one body under different file names. The hang page sends
  // 4096 bytes and then stalls.
  FrameServer frames({
      {"/frame", {"Content-Type: text/html; charset=utf-8\r\n",
                  std::string(kFrameHtml).replace(std::string(kFrameHtml).find("FRAME_NAME"), 10, "'http'")}},
      {"/file.bin", {"Content-Type: application/octet-stream\r\n"
                     "Content-Disposition: attachment; filename=\"report.bin\"\r\n", download_text}},
      {"/refuse.bin", {"Content-Type: application/octet-stream\r\n"
                       "Content-Disposition: attachment; filename=\"refused.bin\"\r\n", download_text}},
      {"/hang.bin", {"Content-Type: application/octet-stream\r\n"
                     "Content-Disposition: attachment; filename=\"hang.bin\"\r\n",
                     // Fits the socket's buffer: the server never waits on it.
                     std::string(4096, 'h'), true}},
  });
  std::vector<std::thread> workers;
  std::shared_ptr<Window> window;

  // Runs its effect only on the first call, so late or duplicate finishes do nothing. It wakes the
  // watchdog and then asks the loop to stop with the given exit code.
  auto finish = [&](int code) {
    {
      std::lock_guard<std::mutex> g(mu);
      if (finished) return;
      finished = true;
    }
    cv.notify_all();
    platform->request_exit(code);
  };

  // The last checks, once the second page is done and the download is in.
  bool concluded = false;
  // Waits for four conditions: the second page done, the accepted download finished, the refused
  // download seen, and the hanging download ended. It is called as each one happens, and only the
  // call that finds all four set goes on. The concluded flag stops a second run of the final
  // checks.
  std::function<void()> conclude = [&] {
    {
      std::lock_guard<std::mutex> g(mu);
      if (concluded || !page2_done || !download_done || !refusal_seen || !hang_done) return;
      concluded = true;
    }
    // The lock is taken again to read everything the hooks and the handler collected.
    std::unique_lock<std::mutex> lock(mu);
    std::vector<std::string> names;
    for (const auto& r : requests) names.push_back(r.command);
    auto has = [&](const std::string& prefix) {
      return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return n.rfind(prefix, 0) == 0; });
    };
    auto joined = [](const std::vector<std::string>& v) {
      std::string out;
      for (const auto& x : v) out += x + " | ";
      return out;
    };
    auto contains = [](const std::vector<std::string>& v, const std::string& x) {
      return std::find(v.begin(), v.end(), x) != v.end();
    };
    // Everything the pages sent before their last call has been handled.
    checks.check(!has("evil"), "no call from a foreign frame reached the handler");
    // Covers both replays by page 2 of the old nonce, before and after a fake hello.
    checks.check(!has("stale"), "the old document's nonce is refused after navigation");
    checks.check(has("direct_with_nonce"), "the top document's own nonce works on the raw channel");
    std::string loads = joined(page_loads);
    // The refused navigation to blocked.html must never start a page load, while page 2 must have
    // started with the nonce in its fragment.
    checks.check(contains(page_loads, "started qlm://localhost/page1.html") &&
                     contains(page_loads, "finished qlm://localhost/page1.html") &&
                     loads.find("started qlm://localhost/page2.html#") != std::string::npos &&
                     loads.find("blocked") == std::string::npos,
                 "page-load hook", loads);
    checks.check(contains(navigations, "qlm://localhost/blocked.html"), "navigation hook saw the refused page",
                 joined(navigations));
    checks.check(new_windows == std::vector<std::string>{"qlm://localhost/popup.html"}, "new-window hook",
                 joined(new_windows));
    const std::string file_url = frames.url("/file.bin"), refused_url = frames.url("/refuse.bin");
    // Download entries look like "request <url> <name>" and "finished <url> <0|1> <path>". The
    // refused download must have a request entry but no finished entry.
    checks.check(contains(downloads, "request " + file_url + " report.bin") &&
                     contains(downloads, "request " + refused_url + " refused.bin") &&
                     contains(downloads, "finished " + file_url + " 1 " + download_dir + "/report.bin") &&
                     joined(downloads).find("finished " + refused_url) == std::string::npos,
                 "download hooks", joined(downloads));
    const std::string hang_url = frames.url("/hang.bin");
    checks.check(contains(downloads, "finished " + hang_url + " 0 " + download_dir + "/hang.bin"),
                 "a download stopped through its request ends as failed", joined(downloads));
    // Exactly two downloads are expected to report bytes: report.bin and the hanging one. The
    // refused download never does.
    checks.check(progressed.size() == 2 && progressed.count(hang_id) == 1, "bytes received reach the progress hook",
                 std::to_string(progressed.size()));
    std::ifstream in(download_dir + "/report.bin", std::ios::binary);
    std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    checks.check(got == download_body, "download saved where the hook said", std::to_string(got.size()) + " bytes");
    checks.check(contains(window_events, "moved") && contains(window_events, "resized"),
                 "window events at first show", joined(window_events));
    // Released before finish, which locks mu itself. Holding the lock there would deadlock on the
    // non-recursive mutex.
    lock.unlock();
    finish(checks.failed ? 1 : 0);
  };

  platform->set_window_event_handler([&](Window& w, WindowEvent& e) {
    // The names are looked up by the kind's integer value. Only events for the "bridge" window are
    // recorded.
    static const char* names[] = {"moved", "resized", "focus-gained", "focus-lost", "close-requested"};
    std::lock_guard<std::mutex> g(mu);
    if (w.label() == "bridge") window_events.push_back(names[static_cast<int>(e.kind)]);
  });

  // Page 1 and page 2 are served with the frame server's port, so their frame-src policy admits
  // the loopback server. Any other path gets a 404 with the body "no".
  platform->set_asset_handler([&](const std::string& path) {
    if (path == "/page1.html") return html(page1_html(frames.port()), frames.port());
    if (path == "/page2.html") return html(page2_html(frames.port()), frames.port());
    if (path == "/bench.html") return html(kBenchHtml);
    return AssetResponse{404, "text/plain", {'n', 'o'}, {}};
  });

  // Most commands answer at once. "emit_then_answer" and "big" answer from worker threads, and
  // "refusals_decided" answers later from a hook. All of these still return Answered, which hands
  // the responder over rather than the framework.
  platform->set_ipc_handler([&](const IpcRequest& req, IpcResponder respond) -> IpcDisposition {
    {
      std::lock_guard<std::mutex> g(mu);
      requests.push_back(req);
    }
    const std::string& cmd = req.command;
    // Commands starting with "plugin:" go to the framework. Page 1 expects "plugin:nope|x" to come
    // back as 'unknown framework command'.
    if (cmd.rfind("plugin:", 0) == 0) return IpcDisposition::RunFrameworkOp;
    if (cmd == "ping" || cmd == "noop") {
      respond(IpcAnswer::success(req.args));
    } else if (cmd == "echo") {
      respond(IpcAnswer::success(Json{{"args", req.args}, {"url", req.url.value_or("")}}));
    } else if (cmd == "fail_object") {
      respond(IpcAnswer::failure(Json{{"code", "forbidden"}}));
    } else if (cmd == "fail_text") {
      respond(IpcAnswer::failure("forbidden"));
    } else if (cmd == "raw_length") {
      // Returns the byte count only when the request came as raw binary. Otherwise it returns -1.
      // Page 1 sends four bytes and expects 4.
      respond(IpcAnswer::success(req.raw_payload && req.args.is_binary() ? Json(req.args.get_binary().size()) : Json(-1)));
    } else if (cmd == "emit_then_answer") {
      // From another thread: the events are sent before the answer.
      Json args = req.args;
      // args and respond are copied into the thread, while platform is captured by reference. The
      // thread is joined at the end of main. Both events are emitted before the answer, which page
      // 1 checks as [1,2] followed by 'answered'.
      workers.emplace_back([&platform, args, respond] {
        for (const auto& v : args["values"]) platform->emit(args["event"].get<std::string>(), v);
        respond(IpcAnswer::success("answered"));
      });
    } else if (cmd == "big") {
      workers.emplace_back([&big, respond] { respond(IpcAnswer::bytes(big)); });
    } else if (cmd == "event_big_event") {
      // Both events and the 1 MiB answer are sent from this one call. Page 1 expects them in this
      // order: event1, big1048576, event2.
      platform->emit("test://mixed", 1);
      respond(IpcAnswer::bytes(std::vector<uint8_t>(1024 * 1024, 7)));
      platform->emit("test://mixed", 2);
    } else if (cmd == "big_check") {
      // Compares the page's size and FNV-1a hash of the ArrayBuffer it received with the bytes
      // that were sent.
      checks.check(req.args["size"] == kBigSize, "25 MiB answer has the right size", req.args.dump());
      checks.check(req.args["fnv"] == big_fnv, "25 MiB answer has the right checksum", req.args.dump());
      respond(IpcAnswer::success(nullptr));
    } else if (cmd == "report") {
      // Each row is one check page 1 made. Page 1 is the only page that sends 'report', so the URL
      // must be page 1's.
      for (const auto& r : req.args) checks.check(r["ok"].get<bool>(), "page: " + r["name"].get<std::string>(), r["detail"].get<std::string>());
      checks.check(req.url && req.url->rfind("qlm://localhost/page1.html", 0) == 0, "request url read natively", req.url.value_or("-"));
      checks.check(req.window_label == "bridge" && req.webview_label == "bridge", "request labels");
      respond(IpcAnswer::success(nullptr));
    } else if (cmd == "refusals_decided") {
      std::lock_guard<std::mutex> g(mu);
      // Stored under mu together with the hooks' records. If both refusals already happened it is
      // answered right here, otherwise by the later hook call.
      refusals_answer = respond;
      answer_refusals();
    } else if (cmd == "page2_done") {
      // Page 2 sends true only if its own leaked nonce is 32 hex characters and differs from page
      // 1's.
      checks.check(req.args["fresh"] == true, "second page has a fresh nonce");
      respond(IpcAnswer::success(nullptr));
      {
        std::lock_guard<std::mutex> g(mu);
        page2_done = true;
      }
      conclude();
    } else if (cmd == "bench_result") {
      std::printf("bench: %s\n", req.args.dump().c_str());
      checks.check(!req.args.contains("error"), "benchmark ran", req.args.dump());
      respond(IpcAnswer::success(nullptr));
      // In bench mode the run ends as soon as the results arrive. No conclude step is involved.
      finish(checks.failed ? 1 : 0);
    } else {
      respond(IpcAnswer::failure("unknown command " + cmd));
    }
    return IpcDisposition::Answered;
  });

  // Waits for finish() for up to kWaitLimit, or twice that when benchmarking. On timeout it prints
  // the collected state and fails with code 3. It then allows one more limit for the loop to
  // return before ending the process with code 4.
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mu);
    // The benchmark makes some thousand calls.
    if (!cv.wait_for(lock, bench ? 2 * kWaitLimit : kWaitLimit, [&] { return finished; })) {
      std::string state = std::string("second page done: ") + (page2_done ? "yes" : "no") +
                          ", download done: " + (download_done ? "yes" : "no") +
                          ", hanging download done: " + (hang_done ? "yes" : "no") + ", downloads:";
      for (const auto& d : downloads) state += " [" + d + "]";
      state += ", navigations:";
      for (const auto& d : navigations) state += " [" + d + "]";
      state += ", loads:";
      for (const auto& d : page_loads) state += " [" + d + "]";
      // Released before checks and finish, because finish locks mu.
      lock.unlock();
      checks.check(false, "finished within the tests' limit", state);
      finish(3);
      lock.lock();
      // The loop should end at once; if it is wedged, end the process.
      if (!cv.wait_for(lock, kWaitLimit, [&] { return loop_ended; })) std::_Exit(4);
    }
  });

  // The callback opens the test window once, on Ready. Other run events are ignored.
  int code = platform->run([&](RunEvent ev) {
    if (ev != RunEvent::Ready) return;
    WindowConfig config;
    config.label = "bridge";
    config.page = bench ? "bench.html" : "page1.html";
    config.title = "bridge test";
    config.width = 640;
    config.height = 480;
    config.min_width = 320;
    config.min_height = 240;
    // Moved into place: without a window manager on the display, a window
    // left where it was made hears of no geometry at its first show.
    config.center = true;
    config.user_agent = "QlmBridgeTest/1.0";
    // Counts its own runs and records whether the bridge already existed. Page 1 expects exactly
    // one run, after the bridge was set up.
    config.init_scripts = {
        "window.__initRan = (window.__initRan || 0) + 1;"
        "window.__bridgeFirst = typeof window.__QLM_BRIDGE__ === 'object';"};
    config.hooks.on_page_load = [&](PageLoadEvent e, const std::string& url) {
      std::lock_guard<std::mutex> g(mu);
      page_loads.push_back(std::string(e == PageLoadEvent::Started ? "started " : "finished ") + url);
    };
    config.hooks.on_navigation = [&](const std::string& url) {
      std::lock_guard<std::mutex> g(mu);
      navigations.push_back(url);
      answer_refusals();
      // Refuses only URLs containing "blocked". The hook is called under no lock of its own, so it
      // takes mu before touching the shared lists.
      return url.find("blocked") == std::string::npos ? NavigationVerdict::Allow : NavigationVerdict::Refuse;
    };
    config.hooks.on_new_window = [&](const std::string& url) {
      std::lock_guard<std::mutex> g(mu);
      new_windows.push_back(url);
      answer_refusals();
    };
    // Returning a path accepts the download and saves it there, while nullopt refuses it. For the
    // hanging URL it keeps the id and the cancel function for the progress hook to use.
    config.hooks.on_download = [&](const DownloadRequest& d) -> std::optional<std::string> {
      std::lock_guard<std::mutex> g(mu);
      downloads.push_back("request " + d.url + " " + d.suggested_name);
      if (d.url.find("refuse") != std::string::npos) {
        refusal_seen = true;
        // Concluding takes the lock, so it runs after this hook returns.
        platform->post_to_main([&] { conclude(); });
        return std::nullopt;
      }
      if (d.url.find("hang") != std::string::npos) {
        hang_id = d.id;
        hang_cancel = d.cancel;
      }
      return download_dir + "/" + d.suggested_name;
    };
    // Cancels the hanging download once its first bytes have arrived. The cancel function is taken
    // out under the lock and called after the lock is released. Later progress calls find it
    // empty.
    config.hooks.on_download_progress = [&](uint64_t id) {
      std::function<void()> cancel;
      {
        std::lock_guard<std::mutex> g(mu);
        progressed.insert(id);
        // The hanging one is stopped once its first bytes are in.
        if (id == hang_id) cancel = std::exchange(hang_cancel, nullptr);
      }
      if (cancel) cancel();
    };
    // The hanging download sets hang_done and any other finish sets download_done. The refused
    // download is expected never to arrive here.
    config.hooks.on_download_finished = [&](const DownloadFinish& f) {
      {
        std::lock_guard<std::mutex> g(mu);
        downloads.push_back("finished " + f.url + " " + (f.success ? "1" : "0") + " " + f.path.value_or("-"));
        (f.id == hang_id ? hang_done : download_done) = true;
      }
      conclude();
    };
    // The created window must succeed. A second call with the same label must be refused, and a
    // lookup by label must return the same window.
    auto created = platform->create_window(config);
    checks.check(created.ok(), "window created", created.error.message);
    if (!created.ok()) {
      finish(1);
      return;
    }
    window = *created.value;
    checks.check(!platform->create_window(config).ok(), "a second window with the same label is refused");
    checks.check(platform->get_window("bridge") == window, "window found by label");

    // Window questions from another thread wait for the main thread.
    workers.emplace_back([&, w = window] {
      auto size = w->inner_size();
      auto scale = w->scale_factor();
      auto visible = w->is_visible();
      auto url = w->url();
      auto monitors = platform->monitors();
      checks.check(size && size->width == 640 && size->height == 480, "inner size from another thread",
                   size ? std::to_string(size->width) + "x" + std::to_string(size->height) : "none");
      checks.check(scale && *scale == 1.0, "scale factor");
      checks.check(visible && *visible, "visible");
      checks.check(url && url->rfind("qlm://localhost/", 0) == 0, "url", url.value_or("none"));
      checks.check(monitors && !monitors->empty() && (*monitors)[0].size.width == 1280, "monitors");
    });
  });

  {
    // Set once run() has returned, so a watchdog that already timed out stops waiting instead of
    // calling _Exit.
    std::lock_guard<std::mutex> g(mu);
    loop_ended = true;
  }
  cv.notify_all();
  watchdog.join();
  // Joining every worker before returning keeps big, platform and the responders they captured
  // alive while they run.
  for (auto& t : workers) t.join();
  std::system(("rm -rf '" + download_dir + "'").c_str());
  std::printf("%d checks passed, %d failed\n", checks.passed, checks.failed);
  // Any failed check gives exit code 1. Otherwise the loop's own code is returned, which is 0 from
  // a passing conclude or bench, or 3 after a watchdog timeout.
  return checks.failed ? 1 : code;
}
