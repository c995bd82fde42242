// The real application with the development overrides, run in-process so
// the test sees what the sign-in page is told: it finds no session, the
// page's auth_start goes through the real dispatcher, the code waits for
// the browser (the page reports the grouped code it shows; screenshot), the
// stand-in cloud approves, and the session lands in the keyring. The
// browser itself is not started: the opener's URL is recorded instead.
// Environment: the QLM_DEV_* values, and QLM_E2E_CONTROL /
// QLM_E2E_CONTROL_TOKEN of the stand-in cloud. With QLM_E2E_NO_KEYRING=1
// there is no Secret Service at first: the sign-in page must say so, the
// sign-in must enter the console all the same ("entered the console" on
// standard output), and the session must reach the keyring once the test
// starts one.
// Usage: qlm_app_sign_in_driver SCREENSHOT.png
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/dev_override.h"
#include "app/dispatcher.h"
#include "app/setup.h"
#include "auth/session.h"
#include "base/thread.h"
#include "platform/gtk/gtk_platform.h"
#include "driver_support.h"

using namespace qlm;
using Json = platform::Json;
using qlm::e2e::Recording;
using qlm::e2e::control;

namespace {

// Run in window "main": when the code line is on the page, reports its
// groups as rendered and the page's visible text, once the fonts are in and
// the page has been painted with them (a picture taken then shows it).
constexpr const char* kReadCodeLine = R"JS((() => {
  const line = document.querySelector('[aria-label="核对码"]');
  if (!line || !window.__QLM_BRIDGE__) return;
  const painted = () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
  document.fonts.ready.then(painted).then(() => {
    window.__QLM_BRIDGE__.invoke("e2e_page_report", {
      groups: Array.from(line.children, (g) => g.textContent),
      text: document.body.innerText,
    });
  });
})())JS";

// The page's reading grouping: threes when the length is a multiple of
// three, else fours; up to four characters stay one group.
std::vector<std::string> expected_groups(const std::string& code) {
  if (code.size() <= 4) return {code};
  const size_t size = code.size() % 3 == 0 ? 3 : 4;
  std::vector<std::string> groups;
  for (size_t i = 0; i < code.size(); i += size) groups.push_back(code.substr(i, size));
  return groups;
}


}  // namespace

int main(int argc, char** argv) {
  const std::string shot = argc > 1 ? argv[1] : "";
  if (!std::getenv("QLM_E2E_CONTROL") || !std::getenv("QLM_E2E_CONTROL_TOKEN")) {
    std::fprintf(stderr, "QLM_E2E_CONTROL and QLM_E2E_CONTROL_TOKEN are needed\n");
    return 2;
  }
  set_main_thread_id();
  auto gtk = platform::make_gtk_platform(&argc, &argv);
  if (!gtk) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  Recording platform(*gtk);
  Config config = build_context();
  auto dev = dev_override();
  if (!dev) {
    std::fprintf(stderr, "the development overrides are not set\n");
    return 2;
  }
  apply_dev_override(*dev, config, platform);
  App app(platform, config, resolve_app_paths(config.identifier));
  install_handlers(app);

  std::atomic<int> result{1};
  std::thread driver([&] {
    auto fail = [&](const std::string& why) {
      std::fprintf(stderr, "FAIL: %s\nviews seen:\n", why.c_str());
      for (const auto& v : platform.views()) std::fprintf(stderr, "  %s\n", v.dump().c_str());
      app.platform.request_exit(0);
    };
    auto wait_phase = [&](const std::string& phase, size_t from) { return platform.wait_view(phase, from); };

    const bool no_keyring = std::getenv("QLM_E2E_NO_KEYRING") != nullptr;
    const Json first_page = {{"phase", "signed_out"},
                             {"message", no_keyring ? Json("没有找到钥匙串，这次登录只在本次运行中有效") : Json(nullptr)}};
    auto signed_out = wait_phase("signed_out", 0);
    if (!signed_out || *signed_out != first_page)
      return fail("the start-up did not show the sign-in page as " + first_page.dump());
    const size_t after_start = platform.views().size();

    // The page's "在浏览器中登录", through the permissions and the caller check.
    app.platform.post_to_main([&app] {
      platform::IpcRequest req{"main", "main", std::string("qlm://localhost/shell.html"), "auth_start",
                               Json::object(), false};
      handle_ipc(app, req, [](platform::IpcAnswer) {});
    });
    auto waiting = wait_phase("waiting", after_start);
    if (!waiting) return fail("no waiting view");
    const std::string code = (*waiting)["display_code"];
    const std::string uri = (*waiting)["verification_uri"];
    if (uri.rfind(*dev->console_origin + "/device?code=", 0) != 0) return fail("verification URL " + uri);

    // What the page shows: the code in its groups, and never the URL. The
    // view may have been sent before the page had loaded, so the script is
    // run again until the page answers.
    auto main_window = app.platform.get_window("main");
    if (!main_window) return fail("no window main");
    std::optional<Json> report;
    test::wait_until(
        [&] {
          if (auto reports = platform.reports(); !reports.empty()) {
            report = reports.front();
            return true;
          }
          main_window->eval(kReadCodeLine);
          return false;
        },
        test::kWaitLimit, std::chrono::milliseconds(200));
    if (!report) return fail("the sign-in page did not report");
    const Json groups = report->value("groups", Json::array());
    const std::string text = report->value("text", "");
    if (groups != Json(expected_groups(code))) return fail("the page shows the code as " + groups.dump());
    if (text.find("在浏览器里输入下面的核对码，然后点允许") == std::string::npos) return fail("page text: " + text);
    if (text.find("/device?code=") != std::string::npos) return fail("the page shows the verification URL");
    std::printf("page code: %s\n", groups.dump().c_str());
    if (!shot.empty() && std::system(("import -window root '" + shot + "'").c_str()) != 0)
      std::fprintf(stderr, "screenshot failed\n");
    auto opened = platform.opened();
    if (opened.size() != 1 || opened[0] != uri) return fail("the browser was not sent to the verification URL");

    // The user allows it in the browser.
    Json approval = control("/device/approve", Json::object());
    if (approval.value("display_code", "") != code) return fail("the cloud approved another code");
    if (!wait_phase("finishing", after_start)) return fail("no finishing view");
    if (no_keyring) {
      if (!wait_phase("signed_in", after_start)) return fail("the console was not entered without a keyring");
      std::printf("entered the console\n");
      std::fflush(stdout);
    }
    // Without a keyring the test starts one once the console is entered.
    const bool stored = test::wait_until(
        [&] {
          return app.platform.secret_store().read(auth::kSessionKey, false).status ==
                 platform::SecretRead::Status::Found;
        },
        test::kWaitLimit, std::chrono::milliseconds(100));
    if (!stored) return fail("the session was not stored in the keyring");
    std::printf("views:");
    for (const auto& v : platform.views()) std::printf(" %s", v["phase"].get<std::string>().c_str());
    std::printf("\n");
    result = 0;
    app.platform.request_exit(0);
  });

  app.platform.run([&app](platform::RunEvent ev) { on_run_event(app, ev, false); });
  driver.join();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(result);
}
