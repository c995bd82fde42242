// The real application on WebKitGTK installing an update end to end, run by
// tests/e2e/app_update.sh from an install layout <root>/<this version> with
// <root>/current leading there, the stand-in cloud as the update host.
//
// Started from this version: signs a package of a newer one with a key of
// its own (a copy of itself, or with QLM_TEST_BROKEN=1 one whose executable
// is cut short), publishes it on the stand-in host, opens window "local" on
// the settings page and presses "检查更新", then "更新并重启". The
// application installs, exits through its Exit handling and executes itself
// as the watcher of the new version's start. Started from the newer one:
// runs the application until the old version has been cleared away, and
// reports. Started again from this version once the watcher rolled back: the
// same, for the broken version.
//
// Environment: QLM_TEST_ORIGIN, QLM_TEST_CA, QLM_TEST_UPDATE_DIR (the stand-in
// host's), QLM_TEST_RESULT (a file the lines of the report go to),
// QLM_TEST_SHOT (optional: a screenshot of the page with the update found),
// QLM_TEST_NEW_VERSION (the newer version), QLM_TEST_BROKEN (optional).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "../support/wait.h"
#include "app/app.h"
#include "app/dispatcher.h"
#include "app/setup.h"
#include "app/subsystems.h"
#include "base/thread.h"
#include "net/http.h"
#include "package.h"
#include "platform/gtk/gtk_platform.h"
#include "signer.h"
#include "update/feed.h"
#include "update/minisign.h"
#include "update/trial.h"
#include "windows/windows.h"

using namespace qlm;
namespace fs = std::filesystem;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void report(const std::string& line) {
  std::ofstream(env("QLM_TEST_RESULT"), std::ios::app) << line << "\n";
}

[[noreturn]] void fail(const std::string& why) {
  report("FAIL " + why);
  std::fprintf(stderr, "FAIL: %s\n", why.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// How long the new version has to be set up here, generous on a busy
// machine: the bound itself is not what this test is about.
constexpr std::chrono::seconds kTrialBoundHere{150};

// This very executable (or, `broken`, its first 64 KiB), signed as
// `version`, with a feed that offers it.
std::string publish_self(const std::string& version, bool broken) {
  const fs::path updates = env("QLM_TEST_UPDATE_DIR");
  const std::string package_name = update::package_file_name(version, update::host_arch());
  const fs::path package = updates / "stable" / package_name;
  fs::create_directories(package.parent_path());
  {
    std::string self = read_file("/proc/self/exe");
    if (broken) self.resize(64 * 1024);
    update_tools::TarGzWriter w(package);
    w.file("quillmarsh-helper", self, 0755);
    if (!w.close()) fail("cannot pack the new version");
  }
  const auto key = update_tools::generate_key();
  update_tools::SignOptions options;
  options.trusted_comment = update::release_trusted_comment(std::time(nullptr), version, update::host_arch(), "stable");
  nlohmann::json feed;
  feed["version"] = version;
  feed["platforms"][std::string(update::host_arch())] = {
      {"url", env("QLM_TEST_ORIGIN") + "/desktop/stable/" + package_name},
      {"signature", update_tools::sign(key, read_file(package), options)}};
  std::ofstream(updates / "stable" / "latest.json") << feed.dump();
  return update_tools::public_key_base64(key);
}

// Presses the settings page's update buttons as a user would, once each.
const char* kPressButtons = R"JS((() => {
  const find = (label) => [...document.querySelectorAll('button')].find(
      (b) => b.textContent.trim() === label && !b.disabled);
  const install = find('更新并重启');
  if (install && window.__qlmShotTaken && !window.__qlmInstallPressed) {
    window.__qlmInstallPressed = true;
    install.click();
    return;
  }
  if (install) window.__qlmFound = true;
  const check = find('检查更新');
  if (check && !window.__qlmCheckPressed) {
    window.__qlmCheckPressed = true;
    check.click();
  }
})())JS";

struct Seen {
  std::mutex mu;
  std::set<std::string> calls;
  std::map<std::string, std::string> answers;  // command: "ok:..." or "error:..."
  bool found = false;
};

int run_old_version(int argc, char** argv) {
  const std::string pubkey = publish_self(env("QLM_TEST_NEW_VERSION"), env("QLM_TEST_BROKEN") == "1");
  net::set_extra_trust(net::ExtraTrust{"127.0.0.1", env("QLM_TEST_CA")});

  auto platform = platform::make_gtk_platform(&argc, &argv);
  if (!platform) fail("no display");
  Config config = build_context();
  config.update_host = env("QLM_TEST_ORIGIN");
  config.updater_public_key = pubkey;
  App* app = new App(*platform.release(), config, resolve_app_paths(config.identifier));
  app->launch_args.assign(argv + 1, argv + argc);
  install_handlers(*app);

  auto seen = std::make_shared<Seen>();
  app->platform.set_ipc_handler([app, seen](const platform::IpcRequest& req, platform::IpcResponder respond) {
    {
      std::lock_guard<std::mutex> g(seen->mu);
      seen->calls.insert(req.command);
    }
    const std::string command = req.command;
    return handle_ipc(*app, req, [seen, command, respond](platform::IpcAnswer a) {
      {
        std::lock_guard<std::mutex> g(seen->mu);
        const auto* j = std::get_if<platform::Json>(&a.value);
        seen->answers[command] = std::string(a.ok ? "ok:" : "error:") + (j ? (j->is_string() ? j->get<std::string>() : j->dump()) : "bytes");
      }
      respond(std::move(a));
    });
  });

  std::thread driver([app, seen] {
    // Presses the buttons until the check has answered, then until the
    // application exits for the new version.
    auto press = [app, seen] {
      if (app->quit.exiting()) return;
      auto window = app->platform.get_window("local");
      if (!window) return;
      window->eval(kPressButtons);
      std::lock_guard<std::mutex> g(seen->mu);
      if (seen->answers.count("check_update") && !seen->found) {
        seen->found = true;
        report("checked " + seen->answers["check_update"]);
        std::string core = read_file(env("QLM_STANDIN_PID_FILE"));
        while (!core.empty() && (core.back() == '\n' || core.back() == ' ')) core.pop_back();
        report("core " + core);
        // When asked for, a picture of the page with what it found (once
        // painted), before the install is pressed.
        std::thread([app, seen] {
          auto w = app->platform.get_window("local");
          if (const std::string shot = env("QLM_TEST_SHOT"); !shot.empty() && w) {
            w->eval("requestAnimationFrame(() => requestAnimationFrame(() => "
                    "window.__QLM_BRIDGE__.invoke('e2e_painted', {})));");
            test::wait_until([&] {
              std::lock_guard<std::mutex> g(seen->mu);
              return seen->calls.count("e2e_painted") > 0;
            });
            if (std::system(("import -window root '" + shot + "' 2>/dev/null").c_str()) != 0)
              std::fprintf(stderr, "screenshot failed\n");
          }
          if (w) w->eval("window.__qlmShotTaken = true;");
        }).detach();
      }
    };
    const auto step = std::chrono::milliseconds(200);
    test::wait_until(
        [&] {
          press();
          std::lock_guard<std::mutex> g(seen->mu);
          return seen->found;
        },
        test::kWaitLimit, step);
    test::wait_until(
        [&] {
          press();
          return app->quit.exiting();
        },
        test::kWaitLimit, step);
    if (!app->quit.exiting()) {
      std::lock_guard<std::mutex> g(seen->mu);
      std::string calls;
      for (const auto& c : seen->calls) calls += " " + c;
      for (const auto& [k, v] : seen->answers) calls += " " + k + "=" + v;
      fail("no restart was asked for; calls:" + calls);
    }
  });
  driver.detach();

  app->platform.run([app](platform::RunEvent ev) {
    if (ev == platform::RunEvent::Ready) {
      if (std::string err = setup_app(*app, true); !err.empty()) fail("setup: " + err);
      windows::show_local(app->subsystems->windows, std::string("/settings"));
    } else {
      on_run_event(*app, ev, true);
    }
  });
  {
    std::lock_guard<std::mutex> g(seen->mu);
    if (seen->answers.count("install_update")) fail("install_update answered: " + seen->answers["install_update"]);
  }
  report("restarting pid " + std::to_string(getpid()));
  restart_if_requested(*app);
  fail("the new version did not start");
}

// After the restart: the new version on trial, or the old one again once
// the watcher rolled back. Runs the application until the other version has
// been cleared away.
int run_after_restart(int argc, char** argv, const std::string& started, const std::string& other) {
  std::string args;
  for (int i = 1; i < argc; ++i) args += std::string(" ") + argv[i];
  report(started + " pid " + std::to_string(getpid()) + " parent " + std::to_string(getppid()) + " exe " +
         fs::read_symlink("/proc/self/exe").string() + " args" + args);
  auto platform = platform::make_gtk_platform(&argc, &argv);
  if (!platform) fail("no display after the restart");
  Config config = build_context();
  App* app = new App(*platform.release(), config, resolve_app_paths(config.identifier));
  install_handlers(*app);
  // The core of the old version was stopped by its Exit handling (at most a
  // zombie of the watcher is left of it).
  const std::string result = read_file(env("QLM_TEST_RESULT"));
  const auto at = result.find("core ");
  const std::string old_core = at == std::string::npos ? "" : result.substr(at + 5, result.find('\n', at) - at - 5);
  const std::string stat = old_core.empty() ? "" : read_file("/proc/" + old_core + "/stat");
  const bool core_gone = !old_core.empty() && (stat.empty() || stat.find(") Z ") != std::string::npos);
  report(core_gone ? "old core stopped" : "old core still running: " + old_core);
  const fs::path other_version = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / other;
  std::thread([app, other_version, other] {
    test::wait_until([&] { return !fs::exists(other_version); }, test::kWaitLimit, std::chrono::milliseconds(100));
    report(other + (fs::exists(other_version) ? " kept" : " removed"));
    app->platform.request_exit(0);
  }).detach();
  app->platform.run([app](platform::RunEvent ev) {
    if (ev == platform::RunEvent::Ready) {
      if (std::string err = setup_app(*app, true); !err.empty()) fail("setup after the restart: " + err);
    } else {
      on_run_event(*app, ev, true);
    }
  });
  report("PASS");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  set_main_thread_id();
  set_current_thread_name("main");
  if (env("QLM_TEST_RESULT").empty()) {
    std::fprintf(stderr, "run me through tests/e2e/app_update.sh\n");
    return 2;
  }
  // As `run` starts: the old version's process, executed again as the
  // watcher, ends once the new version runs, or starts again as it was.
  const bool watching = argc > 1 && argv[1] == update::kTrialFlag;
  if (watching) report("watching pid " + std::to_string(getpid()));
  if (auto code = watch_update_start(argc, argv, kTrialBoundHere)) {
    report("watcher ended");
    std::_Exit(*code);
  }
  if (watching) report("rolled back");
  const std::string running = build_context().package.version.text(), newer = env("QLM_TEST_NEW_VERSION");
  if (newer.empty()) fail("no QLM_TEST_NEW_VERSION");
  const bool updated = fs::read_symlink("/proc/self/exe").parent_path().filename() == newer;
  const int code = updated    ? run_after_restart(argc, argv, "started", running)
                   : watching ? run_after_restart(argc, argv, "started again", newer)
                              : run_old_version(argc, argv);
  std::fflush(stdout);
  std::_Exit(code);
}
