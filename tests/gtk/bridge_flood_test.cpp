// A sandboxed frame floods the bridge's channel: first with a message over
// the length cap, then with 20 MB of JSON every 200 ms for as long as the
// test runs. The page's own bridge must still get its calls answered
// through the flood, the process's memory must stay bounded while hundreds
// of megabytes go by, and the refused long message is logged.
//
// The flood is far more than a main thread that copies and parses every
// message can keep up with: calls would queue behind an ever longer backlog
// and memory would grow with it.
//
// Run under Xvfb (see tests/gtk.cmake). Exit code 0 when every check passed;
// skipped under AddressSanitizer.
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "../support/wait.h"
#include "checks.h"
#include "stderr_tap.h"
#include "platform/bridge_session.h"
#include "platform/gtk/gtk_platform.h"

using namespace qlm::platform;
using namespace std::chrono_literals;
using qlm::test::check;
using qlm::test::StderrTap;

namespace {

// Flood messages posted before the page starts calling, so that its first
// call already has a backlog ahead of it...
constexpr int kStartPosts = 3;
// ...and how many must have gone through before the test ends.
constexpr int kEndPosts = 12;
constexpr size_t kFloodChars = 20'000'000;
// Peak memory allowed over what the process had with the page loaded: a
// handful of flood messages in flight, while 240 MB go by. Parsing a single
// one of them takes some 590 MiB.
constexpr long kMaxGrowthKib = 400 * 1024;
// The exit code ctest counts as skipped.
constexpr int kSkipped = 77;

// The sandboxed frame: no bridge, an opaque origin, only the raw channel.
// Its JSON is slow and large to parse: millions of empty objects.
std::string flood_script() {
  return R"JS(
const h = window.webkit.messageHandlers.qlmIpc;
const big = '[' + '{},'.repeat()JS" +
         std::to_string(kFloodChars / 3 - 1) + R"JS() + '{}]';
const tooLong = 'x'.repeat()JS" +
         std::to_string(kMaxPageMessageChars + 1) + R"JS();
h.postMessage(tooLong);
let posted = 0;
const flood = () => {
  h.postMessage(big);
  parent.postMessage(++posted, '*');
};
flood();
setInterval(flood, 200);
)JS";
}

std::string page_html() {
  std::string frame = "<script>" + flood_script() + "</" + "script>";
  std::string literal = "\"";
  for (char c : frame) {
    if (c == '"' || c == '\\') literal += '\\';
    if (c == '\n') {
      literal += "\\n";
      continue;
    }
    if (c == '/' && literal.back() == '<') literal += '\\';
    literal += c;
  }
  literal += '"';
  return R"HTML(<!doctype html><meta charset="utf-8"><title>flood</title><body><script>
const B = window.__QLM_BRIDGE__;
let posted = 0;
let started = null;
const start = new Promise((resolve) => { started = resolve; });
window.addEventListener('message', (e) => {
  if (typeof e.data !== 'number') return;
  posted = e.data;
  if (posted >= )HTML" +
         std::to_string(kStartPosts) + R"HTML() started();
});
const frame = document.createElement('iframe');
frame.setAttribute('sandbox', 'allow-scripts');
frame.srcdoc = )HTML" +
         literal + R"HTML(;
document.body.appendChild(frame);
B.invoke('loaded').then(() => start).then(async () => {
  // Each call goes out once the last one is answered, while the flood goes on.
  for (let calls = 1; ; calls++) await B.invoke('ping', { posted, calls });
}).catch((e) => B.invoke('failed', String(e)));
</script>)HTML";
}

AssetResponse html(const std::string& text) {
  return AssetResponse{200, "text/html; charset=utf-8", std::vector<uint8_t>(text.begin(), text.end()),
                       {{"Content-Security-Policy",
                         "default-src 'self'; script-src 'self' 'unsafe-inline'; connect-src qlm-ipc://localhost"}}};
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}


size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
#if defined(__SANITIZE_ADDRESS__)
  // Under AddressSanitizer the engine gives up its own allocator for the
  // sanitizer's, which is much slower with messages this large and holds on
  // to what was freed: neither the loop's pace nor the memory would tell
  // anything about the bridge.
  std::printf("skipped: the flood means nothing under AddressSanitizer\n");
  return kSkipped;
#endif
  StderrTap tap;
  auto platform = make_gtk_platform(&argc, &argv);
  if (!platform) {
    std::fprintf(stderr, "no display\n");
    return 2;
  }

  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  int answered_calls = 0;  // calls the page made after an answer came back
  int last_posted = 0;
  std::atomic<long> baseline_kib{0};
  std::atomic<long> peak_kib{0};
  std::atomic<bool> stop_sampling{false};

  auto finish = [&] {
    {
      std::lock_guard<std::mutex> g(mu);
      if (finished) return;
      finished = true;
    }
    cv.notify_all();
    platform->request_exit(0);
  };
  // A main thread stuck in the flood could not end the test itself.
  auto fail_now = [&](const std::string& what, const std::string& detail) {
    check(false, what, detail);
    std::printf("%d checks passed, %d failed\n", qlm::test::passes, qlm::test::failures);
    std::fflush(stdout);
    std::_Exit(1);
  };

  std::thread sampler;
  platform->set_asset_handler([&](const std::string& path) {
    if (path == "/flood.html") return html(page_html());
    return AssetResponse{404, "text/plain", {'n', 'o'}, {}};
  });
  platform->set_ipc_handler([&](const IpcRequest& req, IpcResponder respond) -> IpcDisposition {
    if (req.command == "loaded") {
      // Memory is measured from here: the page is up, the flood not yet.
      baseline_kib = rss_kib();
      sampler = std::thread([&] {
        while (!stop_sampling) {
          const long now = rss_kib();
          if (now > peak_kib) peak_kib = now;
          if (now - baseline_kib > kMaxGrowthKib)
            fail_now("memory stays bounded during the flood",
                     std::to_string(now / 1024) + " MiB, " + std::to_string(baseline_kib / 1024) + " MiB before");
          std::this_thread::sleep_for(20ms);
        }
      });
      respond(IpcAnswer::success(nullptr));
    } else if (req.command == "ping") {
      const int posted = req.args.value("posted", 0);
      const int calls = req.args.value("calls", 0);
      respond(IpcAnswer::success(nullptr));
      bool done = false;
      {
        std::lock_guard<std::mutex> g(mu);
        last_posted = posted;
        if (calls > 1) answered_calls = calls - 1;
        done = answered_calls > 0 && posted >= kEndPosts;
      }
      if (done) finish();
    } else {
      fail_now("page script", req.args.dump());
    }
    return IpcDisposition::Answered;
  });

  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_for(lock, qlm::test::kWaitLimit, [&] { return finished; }))
      fail_now("the page's calls are answered while the flood goes on",
               std::to_string(answered_calls) + " answered, the last call after " + std::to_string(last_posted) +
                   " flood messages");
  });

  std::shared_ptr<Window> window;
  int code = platform->run([&](RunEvent ev) {
    if (ev != RunEvent::Ready) return;
    WindowConfig config;
    config.label = "flood";
    config.page = "flood.html";
    config.title = "flood test";
    config.width = 480;
    config.height = 320;
    auto created = platform->create_window(config);
    if (!created.ok()) {
      check(false, "window created", created.error.message);
      finish();
      return;
    }
    window = *created.value;
  });

  stop_sampling = true;
  if (sampler.joinable()) sampler.join();
  watchdog.join();
  check(answered_calls > 0 && last_posted >= kEndPosts, "the page's calls are answered while the flood goes on",
        std::to_string(answered_calls) + " answered");
  check(peak_kib - baseline_kib <= kMaxGrowthKib, "memory stays bounded during the flood");
  std::printf("memory: %ld MiB with the page loaded, at most %ld MiB during the flood\n", baseline_kib / 1024,
              peak_kib / 1024);
  const std::string refused = "[shell] 页面发来的消息过长";
  // The line was written long before; the tap may still be reading it.
  qlm::test::wait_until([&] { return tap.text().find(refused) != std::string::npos; });
  const std::string log = tap.text();
  check(count(log, refused) == 1, "an over-long message is refused and logged",
        std::to_string(count(log, refused)) + " lines");
  check(log.find("xxxxxxxx") == std::string::npos && log.find("{},{},") == std::string::npos,
        "no message content in the log");
  std::printf("%d checks passed, %d failed\n", qlm::test::passes, qlm::test::failures);
  return qlm::test::failures ? 1 : code;
}
