// The real application's start-up on WebKitGTK with the stand-in core, then
// window "local": its page must reach the core through core_state and
// core_call, answered successfully once the core is ready, and render; and it
// must not reach the core's loopback port in any other way (fetch, image,
// WebSocket, frame: the page's policy refuses them; navigation: refused and
// handed to the browser, here a recording), which WebKit itself refuses. Run
// under a virtual display; an argument names a screenshot to write.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "../e2e/driver_support.h"
#include "../support/wait.h"
#include "app/app.h"
#include "app_home.h"
#include "app/dispatcher.h"
#include "app/setup.h"
#include "app/subsystems.h"
#include "base/thread.h"
#include "core/supervisor.h"
#include "net/http.h"
#include "platform/gtk/gtk_platform.h"
#include "windows/windows.h"

using namespace qlm;
using test::kWaitLimit;

namespace {

struct Seen {
  std::mutex mu;
  std::set<std::string> calls;       // "window command"
  std::set<std::string> successes;   // commands answered with success
  std::set<std::string> refusals;    // commands refused by permissions
  std::optional<platform::Json> probe_report;
  bool painted = false;
};

// Run in window "local": every way a page has to reach a URL directly, each
// aimed at the core's own port with a path of its own, then a report of what
// the page saw through the bridge. The image and the frame are reported once
// the page's policy has refused them.
std::string probe_script(const std::string& base) {
  return "(async () => {\n"
         "  const base = '" + base + "';\n"
         "  const out = {};\n"
         "  const refused = (directive) => new Promise((r) => document.addEventListener('securitypolicyviolation',\n"
         "    (e) => { if (e.effectiveDirective === directive && String(e.blockedURI).startsWith(base)) r('blocked'); }));\n"
         "  const img_refused = refused('img-src'), frame_refused = refused('frame-src');\n"
         "  try { await fetch(base + '/v1/fetch-probe', { mode: 'no-cors' }); out.fetch = 'reached'; }\n"
         "  catch (e) { out.fetch = 'blocked'; }\n"
         "  out.xhr = await new Promise((r) => {\n"
         "    try { const x = new XMLHttpRequest(); x.open('GET', base + '/v1/xhr-probe');\n"
         "      x.onload = () => r('reached'); x.onerror = () => r('blocked'); x.send(); }\n"
         "    catch (e) { r('blocked'); } });\n"
         "  out.websocket = await new Promise((r) => {\n"
         "    try { const w = new WebSocket(base.replace('http', 'ws') + '/v1/ws-probe');\n"
         "      w.onopen = () => r('reached'); w.onerror = () => r('blocked'); }\n"
         "    catch (e) { r('blocked'); } });\n"
         "  const img = new Image(); img.src = base + '/v1/img-probe';\n"
         "  const frame = document.createElement('iframe'); frame.src = base + '/v1/frame-probe';\n"
         "  document.body.appendChild(frame);\n"
         "  out.img = await img_refused;\n"
         "  out.frame = await frame_refused;\n"
         "  await window.__QLM_BRIDGE__.invoke('probe_report', out);\n"
         "})();";
}

std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Once the page has the core through the bridge: the page's own attempts
// must fail, and the core must never see them, while a request from outside
// the page gets through.
bool page_cannot_reach_the_core(App& app, e2e::Recording& recording, Seen& seen) {
  auto ep = core::core_endpoint(app.subsystems->core);
  auto local = app.platform.get_window("local");
  if (!ep || !local) {
    std::fprintf(stderr, "FAIL: no ready core or no window local\n");
    return false;
  }
  local->eval(probe_script(ep->base_url));
  if (!test::wait_until([&] {
        std::lock_guard<std::mutex> g(seen.mu);
        return seen.probe_report.has_value();
      })) {
    std::fprintf(stderr, "FAIL: the probe in window local never reported\n");
    return false;
  }
  // Last, as it would end the page if it were let through. The engine stops
  // it before any request and the window hands it to the browser.
  const std::string nav_probe = ep->base_url + "/v1/nav-probe";
  local->eval("location.href = '" + nav_probe + "';");
  if (!test::wait_until([&] {
        auto opened = recording.opened();
        return std::find(opened.begin(), opened.end(), nav_probe) != opened.end();
      })) {
    std::fprintf(stderr, "FAIL: the navigation to the core was not refused as an outside one\n");
    return false;
  }

  net::Request control;
  control.url = ep->base_url + "/v1/control-probe";
  net::perform(control);
  const auto log = *app.paths.log_dir / "core-stderr.log";
  if (!test::wait_until([&] { return file_text(log).find("/v1/control-probe") != std::string::npos; })) {
    std::fprintf(stderr, "FAIL: the core's log does not show requests\n");
    return false;
  }

  bool ok = true;
  const std::string text = file_text(log);
  for (const char* probe : {"fetch-probe", "xhr-probe", "ws-probe", "img-probe", "frame-probe", "nav-probe"}) {
    if (text.find(probe) != std::string::npos) {
      std::fprintf(stderr, "FAIL: the page reached the core directly (%s)\n", probe);
      ok = false;
    }
  }
  std::lock_guard<std::mutex> g(seen.mu);
  for (const char* way : {"fetch", "xhr", "websocket", "img", "frame"}) {
    if ((*seen.probe_report)[way] != "blocked") {
      std::fprintf(stderr, "FAIL: %s from window local was not refused: %s\n", way, seen.probe_report->dump().c_str());
      ok = false;
    }
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::string shot = argc > 1 ? argv[1] : "";
  const std::filesystem::path home = private_app_home("qlm-local");

  set_main_thread_id();
  auto platform = platform::make_gtk_platform(&argc, &argv);
  if (!platform) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  e2e::Recording recording(*platform);
  Config config = build_context();
  App app(recording, config, resolve_app_paths(config.identifier));
  install_handlers(app);

  // Observe the page calls on their way through the real handler.
  auto seen = std::make_shared<Seen>();
  platform->set_ipc_handler([&app, seen](const platform::IpcRequest& req, platform::IpcResponder respond) {
    {
      std::lock_guard<std::mutex> g(seen->mu);
      seen->calls.insert(req.window_label + " " + req.command);
      if (req.window_label == "local" && (req.command == "probe_report" || req.command == "painted")) {
        if (req.command == "probe_report")
          seen->probe_report = req.args;
        else
          seen->painted = true;
        respond(platform::IpcAnswer::success(nullptr));
        return platform::IpcDisposition::Answered;
      }
    }
    std::string command = req.command;
    return handle_ipc(app, req, [seen, command, respond](platform::IpcAnswer a) {
      {
        std::lock_guard<std::mutex> g(seen->mu);
        if (a.ok) seen->successes.insert(command);
        const auto* j = std::get_if<platform::Json>(&a.value);
        if (!a.ok && j && j->is_string() && j->get<std::string>() == Permissions::refusal(command))
          seen->refusals.insert(command);
      }
      respond(std::move(a));
    });
  });

  std::atomic<int> result{2};
  std::thread watcher([&] {
    const bool reached = test::wait_until(
        [&] {
          std::lock_guard<std::mutex> g(seen->mu);
          return seen->calls.count("local core_state") && seen->calls.count("local core_call") &&
                 seen->successes.count("core_state") && seen->successes.count("core_call");
        },
        kWaitLimit, std::chrono::milliseconds(200));
    if (reached) {
      if (!shot.empty()) {
        // Once the page has painted what the answers brought.
        if (auto local = app.platform.get_window("local"))
          local->eval("requestAnimationFrame(() => requestAnimationFrame(() => "
                      "window.__QLM_BRIDGE__.invoke('painted', {})));");
        test::wait_until([&] {
          std::lock_guard<std::mutex> g(seen->mu);
          return seen->painted;
        });
        std::string cmd = "import -window root '" + shot + "'";
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "screenshot failed\n");
      }
      result = page_cannot_reach_the_core(app, recording, *seen) ? 0 : 1;
    }
    if (result == 2) {
      std::lock_guard<std::mutex> g(seen->mu);
      std::fprintf(stderr, "FAIL: window local did not reach the core. Calls seen:\n");
      for (const auto& c : seen->calls) std::fprintf(stderr, "  %s\n", c.c_str());
      result = 1;
    }
    app.platform.request_exit(0);
  });

  app.platform.run([&](platform::RunEvent ev) {
    if (ev == platform::RunEvent::Ready) {
      std::string err = setup_app(app, true);
      if (!err.empty()) {
        std::fprintf(stderr, "setup failed: %s\n", err.c_str());
        std::_Exit(1);
      }
      windows::show_local(app.subsystems->windows, std::string("/"));
    } else {
      on_run_event(app, ev, true);
    }
  });
  watcher.join();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  if (result == 0)
    std::printf("PASS: window local called core_state and core_call through the bridge, and nothing else reached the core\n");
  std::fflush(stdout);
  std::_Exit(result);
}
