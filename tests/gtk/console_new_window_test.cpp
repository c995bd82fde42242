// Window "main" of the real application on WebKitGTK, on the stand-in
// cloud's links page, clicked by a real pointer (xdotool on the virtual
// display; a page's own click() may not open windows): what the console
// asks to open in a new window, by a target=_blank link or by window.open,
// never becomes a window. The console's own pages load in window "main";
// allowed outside addresses go to the browser (a recording opener stands in
// for it); a file address goes nowhere.
//
// Run as: xvfb-run -a dbus-run-session -- console_new_window_test (see
// tests/console.cmake). Exit code 0 when every check passed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app_home.h"
#include "console_app.h"
#include "recording_browser.h"

using namespace qlm;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::check;
using test::Reports;

namespace {

using test::eventually;

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += "[" + s + "] ";
  return out;
}

struct Test {
  App& app;
  StandInCloud& cloud;
  fs::path record;
  std::string origin = cloud.value("origin");
  Reports reports{cloud};

  std::shared_ptr<platform::Window> main() { return app.platform.get_window("main"); }

  void act(const Json& action) {
    cloud.control("POST", "/page/actions", {{"channel", "top"}, {"actions", Json::array({action})}});
  }
  bool open_console(const std::string& page) {
    main()->navigate(origin + page);
    return reports.loaded(page).has_value();
  }

  // The pointer goes to the element's centre, as the page places it, and
  // clicks there.
  bool pointer_click(const std::string& selector) {
    act({{"do", "where"}, {"selector", selector}});
    auto where = reports.wait(
        [&](const Json& r) { return r.value("kind", "") == "where" && r.value("selector", "") == selector; });
    if (!where || !where->value("found", false)) return false;
    auto at = main()->outer_position();
    const double scale = main()->scale_factor().value_or(1.0);
    if (!at) return false;
    const int x = at->x + static_cast<int>(where->value("x", 0) * scale);
    const int y = at->y + static_cast<int>(where->value("y", 0) * scale);
    const std::string cmd = "xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1";
    return std::system(cmd.c_str()) == 0;
  }

  void run() {
    main()->show();
    check(eventually([&] { return main()->is_visible().value_or(false); }), "window main is on screen");
    check(open_console("/_test/links"), "window main shows the console's links page");

    struct Case {
      const char* what;
      const char* selector;
      bool by_script;                       // window.open, else a target=_blank link
      std::optional<std::string> browser;   // handed to the browser
      std::optional<std::string> console;   // loaded in window main
    } cases[] = {
        // First, so that anything it sent to the browser would show before
        // the next case's address.
        {"window.open of a file address", "#open-file", true, std::nullopt, std::nullopt},
        {"window.open of an allowed address opens the browser", "#open-allowed", true,
         "https://www.quillmarsh.com/opened", std::nullopt},
        {"a target=_blank link to an allowed address opens the browser", "#blank-allowed", false,
         "https://www.quillmarsh.com/blank", std::nullopt},
        {"window.open of a console page loads it in window main", "#open-console", true, std::nullopt,
         "/tasks/demo-4"},
        {"a target=_blank console link loads it in window main", "#blank-console", false, std::nullopt,
         "/tasks/demo-3"},
    };
    for (const auto& c : cases) {
      std::printf("-- %s\n", c.what);
      const size_t before = test::recorded_opens(record).size();
      const bool clicked = pointer_click(c.selector);
      check(clicked, "the pointer clicks " + std::string(c.selector));
      if (!clicked) continue;
      if (c.by_script && !c.console) {
        // window.open has returned by the time the page reports; the engine
        // asked for the window before that. (A console page's load may cut
        // that report off.)
        auto opened = reports.wait([](const Json& r) { return r.value("kind", "") == "open"; });
        check(opened && !opened->value("opened", true), "the click ran window.open, which got no window",
              opened ? opened->dump() : "no report");
      }
      std::vector<std::string> expected;
      if (c.browser) expected.push_back(*c.browser);
      std::vector<std::string> now;
      eventually([&] { return (now = test::recorded_opens(record)).size() >= before + expected.size(); });
      // A stray address of an earlier case would show up here too.
      now.erase(now.begin(), now.begin() + static_cast<long>(std::min(before, now.size())));
      check(now == expected, std::string(c.what) + (c.browser ? "" : ": nothing goes to the browser"),
            "opened: " + joined(now));
      if (c.console) {
        check(reports.loaded(*c.console).has_value(), c.what, "window main at " + main()->url().value_or("?"));
        check(open_console("/_test/links"), "back on the links page");
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  const fs::path home = private_app_home("qlm-console-new-window");
  const fs::path record = home / "opened.txt";
  test::install_recording_browser(home, record);

  test::ConsoleApp console(home, &argc, &argv);
  if (!console.ready()) return 1;
  Test t{console.app(), console.cloud, record};
  console.run([&] { t.run(); });
}
